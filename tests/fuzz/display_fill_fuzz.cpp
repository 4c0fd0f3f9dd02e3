// Fuzzes the fill of the display-information table over arbitrary mode information and frame
// buffer addresses: the input is an EFI_GRAPHICS_OUTPUT_MODE_INFORMATION's 36 bytes and the
// 64-bit FrameBufferBase. The table, zeroed as it is installed, must come out as the kernel reads
// it: reserved bytes still zero, the size that of the stored stride and height, and every colour
// field inside a 32-bit pixel, covering its mask in bit-mask modes.
#include <cstdint>
#include <cstring>

#include "features/display_fill.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using fuzz::check;

constexpr size_t input_size = sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) + sizeof(EFI_PHYSICAL_ADDRESS);

void check_reserved_bytes(const display_info &table)
{
    display_info reserved_only = table;
    std::memset(reserved_only.reserved0, 0, sizeof reserved_only.reserved0);
    reserved_only.reserved1 = 0;
    reserved_only.reserved2 = 0;
    std::memset(reserved_only.reserved3, 0, sizeof reserved_only.reserved3);
    reserved_only.reserved4 = 0;
    reserved_only.reserved5 = 0;
    check(std::memcmp(&reserved_only, &table, sizeof table) == 0);
}

// The field lies inside the pixel's 32 bits and holds every bit of its mask.
void check_field(uint8_t bits, uint8_t shift, uint32_t mask)
{
    check(bits + shift <= 32);
    const uint64_t field = ((uint64_t{1} << bits) - 1) << shift;
    check((mask & ~field) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size != input_size)
        return -1;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
    EFI_PHYSICAL_ADDRESS base = 0;
    std::memcpy(&info, data, sizeof info);
    std::memcpy(&base, data + sizeof info, sizeof base);

    display_info table{};
    fill_display_info(&table, info, base);

    check_reserved_bytes(table);
    check(table.display_kind == DISPLAY_KIND_FRAME_BUFFER && table.buffer_count == 1);
    check(table.width == uint16_t(info.HorizontalResolution) && table.height == uint16_t(info.VerticalResolution));
    check((uint64_t{table.fb_base_high} << 32 | table.fb_base_low) == base);
    check(table.fb_flags == (DISPLAY_FLAG_FILLED | (base >> 32 ? DISPLAY_FLAG_BASE_ABOVE_4G : 0)));
    check(table.fb_size == uint32_t{table.stride} * table.height);

    const bool bit_mask = info.PixelFormat == PixelBitMask;
    const EFI_PIXEL_BITMASK masks = bit_mask ? info.PixelInformation : EFI_PIXEL_BITMASK{};
    check_field(table.red_bits, table.red_shift, masks.RedMask);
    check_field(table.green_bits, table.green_shift, masks.GreenMask);
    check_field(table.blue_bits, table.blue_shift, masks.BlueMask);
    check_field(table.pad_bits, table.pad_shift, masks.ReservedMask);
    const unsigned depth = table.red_bits + table.green_bits + table.blue_bits + table.pad_bits;
    check(table.bits_per_pixel == (bit_mask ? depth : 32u));
    if (!bit_mask)
        check(table.stride == uint16_t(info.PixelsPerScanLine * 4));
    return 0;
}
