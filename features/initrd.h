// The initial RAM disk and files named by load options.
#pragma once

#include "uefi/loaded_image.h"

struct initrd_table;

efi_status load_initrd_image(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint64_t soft_limit, uint64_t hard_limit,
                             initrd_table **table);
// Loads every file an option of the load options names into one buffer of pages.
efi_status load_files_from_option(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const CHAR16 *option,
                                  uint64_t option_length, uint64_t soft_limit, uint64_t hard_limit,
                                  EFI_PHYSICAL_ADDRESS *address, uint64_t *size);
