// The display-information table the boot image installs: its fields as reported, the checks
// that hold whatever the mode, and, when the command line asks for it with "probe.paint", a test
// pattern painted through the table (base, stride, colour positions) for the runner to photograph.
// The probe waits for the runner's go-ahead on the UART before it goes on to power off.
#include "checks.h"
#include "firmware_tables.h"
#include "report.h"
#include "uart.h"

namespace {

// make_guid stores the first three fields lowest byte first, so in memory this GUID starts 0a c2
// 3f e0 dc 85.
constexpr guid_bytes DISPLAY_INFO_TABLE_GUID =
    make_guid(0xe03fc20a, 0x85dc, 0x406e, {0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95});

constexpr uint8_t DISPLAY_KIND_FRAME_BUFFER = 0x70;
constexpr char PAINT_OPTION[] = "probe.paint";
// Bounds the wait, so a runner that never answers gives a failed finding instead of a hang.
constexpr uint64_t GO_AHEAD_SECONDS = 30;

// The table's fields at their offsets; all fields are read byte by byte (two are unaligned).
struct display_fields {
    uint8_t kind;
    uint32_t width, height, bits_per_pixel, stride, size, buffer_count, flags;
    uint64_t base;
    uint8_t red_bits, red_shift, green_bits, green_shift, blue_bits, blue_shift, pad_bits, pad_shift;
};

// Builds the value one byte at a time, so the address needs no alignment: bytes 00 04 give 0x0400,
// 1024. The size may be at most 4, since a larger one would shift past the 32-bit result.
uint32_t little_endian(uint64_t table, uint32_t offset, uint32_t size)
{
    uint32_t value = 0;
    for (uint32_t i = 0; i < size; i++)
        value |= static_cast<uint32_t>(byte_at(table + offset + i)) << (8 * i);
    return value;
}

// Copies the table into plain integers once, so the checks and the painting work from the same
// values. The 16-bit fields are widened to 32 bits.
display_fields read_display_table(uint64_t table)
{
    display_fields f{};
    f.kind = byte_at(table + 0x0f);
    f.width = little_endian(table, 0x12, 2);
    f.height = little_endian(table, 0x14, 2);
    f.bits_per_pixel = little_endian(table, 0x16, 2);
    f.size = little_endian(table, 0x1c, 4);
    f.stride = little_endian(table, 0x24, 2);
    f.red_bits = byte_at(table + 0x26);
    f.red_shift = byte_at(table + 0x27);
    f.green_bits = byte_at(table + 0x28);
    f.green_shift = byte_at(table + 0x29);
    f.blue_bits = byte_at(table + 0x2a);
    f.blue_shift = byte_at(table + 0x2b);
    f.pad_bits = byte_at(table + 0x2c);
    f.pad_shift = byte_at(table + 0x2d);
    f.buffer_count = little_endian(table, 0x32, 2);
    f.flags = little_endian(table, 0x36, 4);
    // The base address is split: its low half is at 0x18, its high half at 0x3a. The high half is
    // widened before the shift, because a 32-bit value can't be shifted by 32.
    f.base = little_endian(table, 0x18, 4) | static_cast<uint64_t>(little_endian(table, 0x3a, 4)) << 32;
    return f;
}

// Every byte outside the fields is reserved and must be zero.
bool reserved_bytes_zero(uint64_t table)
{
    // Together with the fields read above, these ranges cover bytes 0x00 to 0x3f without a gap. A
    // field newly read from one of them must be taken out here.
    constexpr struct {
        uint8_t offset, size;
    } reserved[] = {{0x00, 15}, {0x10, 2}, {0x20, 4}, {0x2e, 4}, {0x34, 2}, {0x3e, 2}};
    for (const auto &r : reserved)
        for (uint32_t i = 0; i < r.size; i++)
            if (byte_at(table + r.offset + i) != 0)
                return false;
    return true;
}

void report_display_table(uint64_t table, const display_fields &f)
{
    observation("display-table",
                "present kind 0x%x %ux%u bpp %u stride %u size %u base 0x%x flags 0x%x red %u/%u green %u/%u "
                "blue %u/%u pad %u/%u buffers %u",
                f.kind, f.width, f.height, f.bits_per_pixel, f.stride, f.size, f.base, f.flags, f.red_bits,
                f.red_shift, f.green_bits, f.green_shift, f.blue_bits, f.blue_shift, f.pad_bits, f.pad_shift,
                f.buffer_count);
    // Flag bit 1 must be set exactly when the base needs more than 32 bits: base 0x80000000
    // expects flags 1, base 0x100000000 expects 3.
    const uint32_t base_above_4g = (f.base >> 32) ? 2 : 0;
    // The stride counts bytes per line, so 3200 by 600 lines needs size 1920000. Both factors come
    // from 16-bit fields, so the product fits in 32 bits.
    const bool good = f.kind == DISPLAY_KIND_FRAME_BUFFER && f.size == f.stride * f.height &&
                      f.flags == (1 | base_above_4g) && f.buffer_count == 1 && f.base != 0 &&
                      reserved_bytes_zero(table);
    finding("display-layout", good, good ? "kind, size, flags, buffer count and reserved bytes agree"
                                         : "the fields disagree with each other");
}

// Searches for the option as a plain substring, so "probe.paint=1" matches too. A tree without
// "/chosen" or "bootargs" means no painting.
bool command_line_asks_to_paint(const tree &t)
{
    tree_property p;
    const int32_t chosen = find_child(t, tree_root(t), "chosen");
    if (chosen < 0 || !find_property(t, chosen, "bootargs", p))
        return false;
    const uint32_t option = sizeof PAINT_OPTION - 1;
    // The bound keeps each comparison inside the property; one shorter than the option's 11
    // characters skips the loop.
    for (uint32_t i = 0; i + option <= p.length; i++) {
        uint32_t same = 0;
        while (same < option && p.value[i + same] == static_cast<uint8_t>(PAINT_OPTION[same]))
            same++;
        if (same == option)
            return true;
    }
    return false;
}

// A mask of the channel at full intensity: 8 bits at shift 16 give 0xff0000. A channel of no bits
// adds nothing.
uint32_t channel(uint8_t bits, uint8_t shift) { return bits ? ((1u << bits) - 1) << shift : 0; }

// Four quadrants: red top left, green top right, blue bottom left, white bottom right.
uint32_t pattern_pixel(const display_fields &f, uint32_t x, uint32_t y)
{
    const uint32_t red = channel(f.red_bits, f.red_shift);
    const uint32_t green = channel(f.green_bits, f.green_shift);
    const uint32_t blue = channel(f.blue_bits, f.blue_shift);
    // With an odd size the extra column or line falls to the right or bottom: width 5 has columns
    // 0 and 1 on the left.
    const bool right = x >= f.width / 2, bottom = y >= f.height / 2;
    if (!bottom)
        return right ? green : red;
    return right ? red | green | blue : blue;
}

// Lines are found by stride, not by width, so padding at a line's end stays untouched. The
// volatile stores keep the compiler from dropping writes that nothing reads back.
void paint_pattern(const display_fields &f)
{
    // Rounds up to whole bytes, so 15 bits per pixel take 2.
    const uint32_t bytes_per_pixel = (f.bits_per_pixel + 7) / 8;
    for (uint32_t y = 0; y < f.height; y++) {
        auto *line = reinterpret_cast<volatile uint8_t *>(f.base + uint64_t{y} * f.stride);
        for (uint32_t x = 0; x < f.width; x++) {
            const uint32_t pixel = pattern_pixel(f, x, y);
            for (uint32_t b = 0; b < bytes_per_pixel; b++)
                line[x * bytes_per_pixel + b] = static_cast<uint8_t>(pixel >> (8 * b));
        }
    }
}

// The isb keeps the processor from reading the counter ahead of earlier instructions.
uint64_t counter() { uint64_t v; asm volatile("isb; mrs %0, cntvct_el0" : "=r"(v)); return v; }
uint64_t counter_frequency() { uint64_t v; asm volatile("mrs %0, cntfrq_el0" : "=r"(v)); return v; }

// Polls until a byte arrives, whatever its value, or the deadline passes. At 62500000 ticks a
// second the deadline lies 1875000000 ticks ahead.
bool wait_for_go_ahead()
{
    const uint64_t deadline = counter() + GO_AHEAD_SECONDS * counter_frequency();
    char c = 0;
    while (counter() < deadline)
        if (uart_receive(c))
            return true;
    return false;
}

}  // namespace

// Without a usable system table it reports nothing, while a missing display table is reported as
// absent. Painting goes ahead even when the layout finding failed.
void check_display_table(const tree &t, const chosen_values &chosen)
{
    if (!chosen.has_system_table || !plausible_address(chosen.system_table))
        return;
    const uint64_t table = find_config_table(chosen.system_table, DISPLAY_INFO_TABLE_GUID);
    if (!table) {
        observation("display-table", "absent");
        return;
    }
    const display_fields f = read_display_table(table);
    report_display_table(table, f);
    if (!command_line_asks_to_paint(t))
        return;
    paint_pattern(f);
    // Reported after the last pixel is written and before the wait, so the line tells the runner
    // that the picture is complete.
    observation("display-painted", "%ux%u", f.width, f.height);
    finding("display-go-ahead", wait_for_go_ahead(), "from the runner on the UART");
}
