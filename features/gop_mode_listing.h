// The listing of a graphics output's modes, and the wait for a key behind it.
#pragma once

#include "uefi/graphics_output.h"

// One line for the mode; the context is the current mode's number. Always false, so every mode
// gets its line.
bool print_mode_line(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, uint32_t mode_number, uint64_t context);

// Prints every mode the output offers, unlevelled (so also under "quiet"), then waits up to 10
// seconds for a key. Changes no mode.
void list_gop_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL *output);
