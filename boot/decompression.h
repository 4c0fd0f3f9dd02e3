// Decompression of the carried zstd frame into the placed kernel image.
#pragma once

#include "boot/kernel_image.h"
#include "uefi/types.h"

// The pages holding the zstd decompression context.
extern EFI_PHYSICAL_ADDRESS zstd_workspace;
extern uint64_t zstd_workspace_size;

efi_status prepare_payload_decompression(uint64_t *size);
// On success `applied` tells what the image's protection changed (nothing on failure).
efi_status decompress_payload(EFI_PHYSICAL_ADDRESS image_address, uint64_t capacity, image_protection *applied);
