// Cache maintenance over the freshly written kernel image and its protection.
#pragma once

#include "uefi/types.h"

void sync_and_protect_kernel_image(EFI_PHYSICAL_ADDRESS base, uint64_t size);
void protect_kernel_image(EFI_PHYSICAL_ADDRESS base, uint32_t size, uint32_t code_size);
