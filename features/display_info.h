// Graphics mode and the display-information table for the kernel.
#pragma once

#include "uefi/types.h"

struct display_info;

display_info *create_display_info_table();
efi_status setup_framebuffer(display_info *table, uint8_t *edid_buffer);
void remove_display_info_table(display_info *table);
