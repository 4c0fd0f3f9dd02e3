// The display-information table filled from a graphics mode.
#include "features/display_fill.h"

#include "features/gop_modes.h"

namespace {

void set_field(const colour_field &field, uint8_t &bits, uint8_t &shift)
{
    bits = field.bits;
    shift = field.shift;
}

// The 8-bit formats: red at the bottom for PixelRedGreenBlueReserved8BitPerColor, blue at the
// bottom for every other format that is not a bit mask.
void set_eight_bit_colours(display_info *table, EFI_GRAPHICS_PIXEL_FORMAT format, uint32_t pixels_per_line)
{
    const bool red_first = format == PixelRedGreenBlueReserved8BitPerColor;
    set_field({8, static_cast<uint8_t>(red_first ? 0 : 16)}, table->red_bits, table->red_shift);
    set_field({8, 8}, table->green_bits, table->green_shift);
    set_field({8, static_cast<uint8_t>(red_first ? 16 : 0)}, table->blue_bits, table->blue_shift);
    set_field({8, 24}, table->pad_bits, table->pad_shift);
    table->bits_per_pixel = 32;
    table->stride = static_cast<uint16_t>(pixels_per_line * 4);
}

// A pixel occupies the whole bytes up to the highest bit any mask uses, gaps and unused low bits
// included; the sum of the field sizes would miss them and skew every line after the first.
uint32_t bit_mask_bytes_per_pixel(const EFI_PIXEL_BITMASK &masks)
{
    const colour_field used = mask_field(used_pixel_bits(masks));
    return (used.shift + used.bits + 7u) / 8u;
}

void set_bit_mask_colours(display_info *table, const EFI_PIXEL_BITMASK &masks, uint32_t pixels_per_line)
{
    const colour_field red = mask_field(masks.RedMask);
    const colour_field green = mask_field(masks.GreenMask);
    const colour_field blue = mask_field(masks.BlueMask);
    const colour_field pad = mask_field(masks.ReservedMask);
    set_field(red, table->red_bits, table->red_shift);
    set_field(green, table->green_bits, table->green_shift);
    set_field(blue, table->blue_bits, table->blue_shift);
    set_field(pad, table->pad_bits, table->pad_shift);
    table->bits_per_pixel = static_cast<uint16_t>(red.bits + green.bits + blue.bits + pad.bits);
    table->stride = static_cast<uint16_t>(pixels_per_line * bit_mask_bytes_per_pixel(masks));
}

}  // namespace

void fill_display_info(display_info *table, const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION &info,
                       EFI_PHYSICAL_ADDRESS frame_buffer_base)
{
    table->display_kind = DISPLAY_KIND_FRAME_BUFFER;
    table->width = static_cast<uint16_t>(info.HorizontalResolution);
    table->height = static_cast<uint16_t>(info.VerticalResolution);

    table->fb_base_low = static_cast<uint32_t>(frame_buffer_base);
    table->fb_base_high = static_cast<uint32_t>(frame_buffer_base >> 32);
    if (table->fb_base_high != 0)
        table->fb_flags |= DISPLAY_FLAG_BASE_ABOVE_4G;
    table->buffer_count = 1;

    if (info.PixelFormat == PixelBitMask)
        set_bit_mask_colours(table, info.PixelInformation, info.PixelsPerScanLine);
    else
        set_eight_bit_colours(table, info.PixelFormat, info.PixelsPerScanLine);

    // From the stored 16-bit values, so the size always matches what the table says.
    table->fb_size = static_cast<uint32_t>(table->stride) * table->height;
    table->fb_flags |= DISPLAY_FLAG_FILLED;
}
