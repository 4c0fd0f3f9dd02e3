// The handoff: the device tree for the kernel, leaving boot services, the runtime virtual map
// and the jump, in that order.
#pragma once

#include "uefi/loaded_image.h"

efi_status hand_over_to_kernel(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                               EFI_PHYSICAL_ADDRESS image_address, const char *command_line);
