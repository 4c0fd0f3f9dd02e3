// The modes of a graphics output: their depth, the scan over them, and the tests the graphics
// request applies to each.
#pragma once

#include "firmware/guards.h"
#include "uefi/graphics_output.h"

// What "auto" keeps while it scans: the best mode so far; all zero at the start.
struct best_mode {
    uint32_t mode;
    uint32_t area;  // width x height
    uint8_t depth;
};

// A test applied to each mode of a scan; true ends the scan at that mode.
using mode_predicate = bool (*)(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, uint32_t mode_number,
                                uint64_t context);

// One colour field of a pixel: its size in bits and the position of its lowest bit.
struct colour_field {
    uint8_t bits;
    uint8_t shift;
};

// The field a bit mask covers, from its lowest to its highest set bit; an empty mask gives 0 at 0.
colour_field mask_field(uint32_t mask);

// The bits of a bit-mask pixel that any of the four masks uses.
uint32_t used_pixel_bits(const EFI_PIXEL_BITMASK &masks);

// A mode the kernel can draw into: any format up to PixelBitMask (read as a signed number).
bool usable_pixel_format(EFI_GRAPHICS_PIXEL_FORMAT format);

// Bits per pixel: 32 for the 8-bit formats; for PixelBitMask the span from the lowest to the
// highest bit of all four masks together (0 when all are empty).
uint32_t mode_depth(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION &info);

// QueryMode into a guard that frees the information buffer whenever the firmware gave one. A
// success without information counts as a failure.
efi_status query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *output, uint32_t mode_number, pool_guard &held,
                      EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info);

// The first mode the predicate accepts, else the context's low 32 bits. Modes whose query fails
// are skipped.
uint32_t scan_gop_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL *output, mode_predicate predicate, uint64_t context);

// The resolution request (width, height, and format and depth where given).
bool mode_matches_request(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, uint32_t mode_number, uint64_t context);

// Keeps the largest usable mode in the best_mode record at context; a tie in area goes to the
// greater depth, then to the lower number. Always false, so every mode is visited.
bool pick_largest_mode(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, uint32_t mode_number, uint64_t context);
