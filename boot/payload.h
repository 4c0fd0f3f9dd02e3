// The carried zstd frame, its decompression into the placed image, and randomised placement.
#pragma once

#include "boot/kernel_image.h"
#include "uefi/types.h"

// The pages holding the zstd decompression context.
extern EFI_PHYSICAL_ADDRESS zstd_workspace;
extern uint64_t zstd_workspace_size;

efi_status prepare_payload_decompression(uint64_t *size);
// On success `applied` tells what the image's protection changed (nothing on failure).
efi_status decompress_payload(EFI_PHYSICAL_ADDRESS image_address, uint64_t capacity, image_protection *applied);
efi_status alloc_pages_at_random(uint64_t size, uint64_t align, EFI_PHYSICAL_ADDRESS *address, uint32_t seed,
                                 EFI_MEMORY_TYPE memory_type, uint64_t min, uint64_t max);
