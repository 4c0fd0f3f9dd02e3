// The jump into the decompressed kernel.
#pragma once

#include "uefi/types.h"

uint64_t kernel_entry_offset();
[[noreturn]] void jump_to_kernel(EFI_PHYSICAL_ADDRESS image_address, void *fdt, uint64_t fdt_size);
