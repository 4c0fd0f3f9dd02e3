// The kernel command line, made from the firmware's load options.
#pragma once

#include "uefi/loaded_image.h"

// On success *line receives a pool buffer holding the UTF-8 command line (possibly empty,
// never NULL) whose options have been applied; the caller frees it.
efi_status obtain_command_line(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, char **line);

// The load options as a new UTF-8 pool buffer, or NULL when it cannot be allocated.
char *load_options_to_utf8(EFI_LOADED_IMAGE_PROTOCOL *loaded_image);
