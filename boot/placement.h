// Randomised placement of the kernel image in conventional memory.
#pragma once

#include "uefi/types.h"

efi_status alloc_pages_at_random(uint64_t size, uint64_t align, EFI_PHYSICAL_ADDRESS *address, uint32_t seed,
                                 EFI_MEMORY_TYPE memory_type, uint64_t min, uint64_t max);
