// Graphics mode and the display-information table for the kernel.
#include "features/display_info.h"

// No graphics support yet: no table is made and no frame buffer is found.
display_info *create_display_info_table()
{
    return nullptr;
}

efi_status setup_framebuffer(display_info *, uint8_t *)
{
    return EFI_NOT_FOUND;
}

// No table can have been made yet, so there is nothing to uninstall or free.
void remove_display_info_table(display_info *)
{
}
