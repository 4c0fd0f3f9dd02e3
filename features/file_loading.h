// Loading the files that one option of the load options names, one behind the other, into one
// buffer of pages.
#pragma once

#include "uefi/device_path.h"
#include "uefi/loaded_image.h"

// The firmware's converter of text device paths: located when the first name is converted,
// then kept for the rest of the run.
extern EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *path_from_text_protocol;

// A platform may substitute the load options (*options, *size bytes) before their file options
// are searched; defined with the command line, which does not pass through it.
void load_options_platform_hook(void **options, uint32_t *size);

// Finds every occurrence of the option (option_length bytes of UTF-16, no terminator) in the
// load options and loads the file named behind each, from the volume that a text device path
// names or else from the boot volume. EFI_SUCCESS: something was loaded; EFI_NOT_READY: nothing
// was. With either, *address receives the buffer (0 when none was made) and *size the bytes
// loaded; the caller frees the buffer with free_page_allocation(*size, *address).
efi_status load_files_from_option(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const CHAR16 *option,
                                  uint32_t option_length, uint64_t soft_limit, uint64_t hard_limit,
                                  EFI_PHYSICAL_ADDRESS *address, uint64_t *size);
