// Graphics mode and the display-information table for the kernel.
#pragma once

#include "firmware/kernel_tables.h"
#include "uefi/types.h"

// Size of the EDID block that setup_framebuffer copies.
constexpr uint64_t EDID_BLOCK_SIZE = 128;

// The table installed and all zero, or NULL when it could not be allocated or installed.
display_info *create_display_info_table();
display_info *install_display_info_table();
// Uninstalls and frees the table; NULL does nothing.
void remove_display_info_table(display_info *table);

// Chooses the graphics output, carries out the "video=efifb:" request and fills the table (when
// given) from the mode that is current afterwards; with an EDID buffer, copies the display's
// EDID block there. EFI_SUCCESS also when the request could not be carried out.
efi_status setup_framebuffer(display_info *table, uint8_t *edid_buffer);
