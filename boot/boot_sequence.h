// The main boot sequence: the features the kernel expects, then the handoff.
#pragma once

#include "uefi/loaded_image.h"

efi_status run_boot_sequence(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                             EFI_PHYSICAL_ADDRESS image_address, const char *command_line);

// The main sequence's check of the firmware's runtime-properties table: sets no_virtual_map
// when the table leaves SetVirtualAddressMap out, and never clears it.
void check_runtime_properties();
