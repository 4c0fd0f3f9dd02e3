// Decompression of the carried zstd frame into the placed kernel image.
#pragma once

#include "uefi/types.h"

// The pages holding the zstd decompression context.
extern EFI_PHYSICAL_ADDRESS zstd_workspace;
extern uint64_t zstd_workspace_size;

efi_status prepare_payload_decompression(uint64_t *size);
efi_status decompress_payload(EFI_PHYSICAL_ADDRESS image_address, uint64_t capacity);
