// The kernel command line, made from the firmware's load options.
#include "options/command_line.h"

#include "firmware/console.h"
#include "firmware/system_table.h"

// No load options are read yet: the command line is empty.
efi_status obtain_command_line(EFI_LOADED_IMAGE_PROTOCOL *, char **line)
{
    void *buffer = nullptr;
    if (boot_services()->AllocatePool(EfiLoaderData, 1, &buffer) != EFI_SUCCESS) {
        log_message(LOG_ERROR "ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n");
        return EFI_OUT_OF_RESOURCES;
    }
    *static_cast<char *>(buffer) = '\0';
    *line = static_cast<char *>(buffer);
    return EFI_SUCCESS;
}
