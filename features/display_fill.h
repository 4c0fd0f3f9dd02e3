// The display-information table filled from a graphics mode.
#pragma once

#include "firmware/kernel_tables.h"
#include "uefi/graphics_output.h"

// Writes the frame buffer's place and the mode's size, colour fields, depth and stride into the
// (zeroed) table.
void fill_display_info(display_info *table, const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION &info,
                       EFI_PHYSICAL_ADDRESS frame_buffer_base);
