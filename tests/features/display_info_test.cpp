// The graphics setup on the simulated firmware: the table's life, the choice of the output, each
// request kind, the fill byte for byte, the listing with its key wait, the EDID copy, and the
// table in the main boot sequence.
#include "features/display_info.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "boot/boot_sequence.h"
#include "features/efifb_request.h"
#include "firmware/console.h"
#include "firmware/kernel_tables.h"
#include "tests/boot/handoff_test_support.h"
#include "tests/sim/carried_payload.h"
#include "tests/sim/sim_firmware.h"

// Compares raw bytes, so a stray write to a reserved field or to padding makes two tables differ
// as well.
static bool operator==(const display_info &a, const display_info &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// gtest finds this function and the operator above by argument-dependent lookup, so they stand at
// global scope beside display_info and not in the unnamed namespace. The unary plus makes uint8_t
// fields print as numbers instead of characters.
static void PrintTo(const display_info &t, std::ostream *out)
{
    *out << "{kind 0x" << std::hex << +t.display_kind << std::dec << ", " << t.width << "x" << t.height << ", bpp "
         << t.bits_per_pixel << ", stride " << t.stride << ", size " << t.fb_size << ", base 0x" << std::hex
         << t.fb_base_high << ":" << t.fb_base_low << std::dec << ", flags " << t.fb_flags << ", rgbx "
         << +t.red_bits << "/" << +t.red_shift << " " << +t.green_bits << "/" << +t.green_shift << " " << +t.blue_bits
         << "/" << +t.blue_shift << " " << +t.pad_bits << "/" << +t.pad_shift << ", buffers " << t.buffer_count
         << "}";
    // The bytes follow the fields because a mismatch may lie in one that no field printed above
    // shows.
    const auto *bytes = reinterpret_cast<const uint8_t *>(&t);
    *out << " bytes";
    for (size_t i = 0; i < sizeof t; i++)
        *out << " " << std::hex << +bytes[i] << std::dec;
}

namespace {

using sim::graphics_mode;
using sim::graphics_output_setup;
using sim::service;
using answer = graphics_mode::answer;

// A pixels_per_line of 0 stands for lines as long as the picture is wide: the 1920 pixel case
// below expects a stride of 1920 * 4 = 7680 bytes.
graphics_mode rgb(uint32_t width, uint32_t height, uint32_t pixels_per_line = 0)
{
    return {width, height, PixelRedGreenBlueReserved8BitPerColor, {}, pixels_per_line};
}

graphics_mode bgr(uint32_t width, uint32_t height, uint32_t pixels_per_line = 0)
{
    return {width, height, PixelBlueGreenRedReserved8BitPerColor, {}, pixels_per_line};
}

// A blt-only mode offers no framebuffer to write to directly, so the setup must neither describe
// nor set it.
graphics_mode blt(uint32_t width, uint32_t height) { return {width, height, PixelBltOnly}; }

graphics_mode masked(uint32_t width, uint32_t height, EFI_PIXEL_BITMASK masks, uint32_t pixels_per_line = 0)
{
    return {width, height, PixelBitMask, masks, pixels_per_line};
}

// Changes its own copy of the mode, so a case can build a mode list inline with one entry whose
// QueryMode answer differs.
graphics_mode with_query(graphics_mode mode, answer query)
{
    mode.query = query;
    return mode;
}

// Red takes 5 bits from bit 11, green 6 from bit 5 and blue 5 from bit 0, which fills 16 bits.
constexpr EFI_PIXEL_BITMASK masks_565 = {0xF800, 0x07E0, 0x001F, 0};
// Bit 15 belongs to no field: the sizes add to 15, yet a pixel still occupies two bytes.
constexpr EFI_PIXEL_BITMASK masks_555 = {0x7C00, 0x03E0, 0x001F, 0};
constexpr EFI_PIXEL_BITMASK masks_high_red = {0xFF000000, 0x0000FF00, 0x000000FF, 0};  // spans 32 bits, sums 24

// The request is a global that setup_framebuffer reads, so it has to be written before that call.
void set_request(const efifb_request_record &request) { efifb_request = request; }

efifb_request_record mode_request(uint32_t number) { return {EFIFB_MODE, {number}, 0, EFIFB_ANY_FORMAT, 0}; }

// The second member carries the width here and the mode number in mode_request. The defaults leave
// format and depth open, so that size alone decides.
efifb_request_record resolution(uint32_t width, uint32_t height, int32_t format = EFIFB_ANY_FORMAT, uint8_t depth = 0)
{
    return {EFIFB_RESOLUTION, {width}, height, format, depth};
}

// Serves the kinds that need no values, and also a number that is no known kind.
efifb_request_record kind_only(uint32_t kind) { return {kind, {0}, 0, 0, 0}; }

// gtest builds a new fixture object for each test, so the recorded calls and allocations in
// firmware belong to that test alone. The table starts zeroed, which lets a test prove that
// nothing was filled by comparing it with display_info{}.
class display_test : public ::testing::Test {
public:
    sim::sim_firmware firmware;
    display_info table{};

    // Keeps the order and the repeats of the SetMode calls, so comparing the result also catches a
    // mode that was set twice.
    std::vector<uint32_t> modes_set() const
    {
        std::vector<uint32_t> modes;
        for (const sim::set_mode_call &call : firmware.set_mode_calls())
            modes.push_back(call.mode);
        return modes;
    }
};

// ---- the table -----------------------------------------------------------------------------

TEST_F(display_test, CreatedTableIsZeroedReclaimPoolInstalledUnderItsGuid)
{
    display_info *created = create_display_info_table();
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(firmware.config_table(QUARN_EFI_DISPLAY_INFO_TABLE_GUID), created);
    ASSERT_EQ(firmware.allocated_pool().size(), 1u);
    // ACPI reclaim memory is kept when boot services end, unlike boot services data, so the kernel
    // can still read the table.
    EXPECT_EQ(firmware.allocated_pool()[0].type, EfiACPIReclaimMemory);
    // The literal, in place of sizeof, makes a changed struct layout fail here.
    EXPECT_EQ(firmware.allocated_pool()[0].size, 64u);
    EXPECT_EQ(*created, display_info{});

    remove_display_info_table(created);
    EXPECT_EQ(firmware.config_table(QUARN_EFI_DISPLAY_INFO_TABLE_GUID), nullptr);
    EXPECT_TRUE(firmware.allocated_pool().empty());
    EXPECT_EQ(firmware.bad_frees(), 0u);
}

TEST_F(display_test, TableThatCannotBeMadeIsNullAndLeavesNothing)
{
    // The two failures leave different work behind. When AllocatePool refuses there is nothing to
    // give back; when the installation refuses, the pool is already allocated and has to be freed
    // before null is returned.
    for (service refused : {service::AllocatePool, service::InstallConfigurationTable}) {
        SCOPED_TRACE(sim::service_name(refused));
        firmware.fail(refused, EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(create_display_info_table(), nullptr);
        EXPECT_EQ(firmware.config_table(QUARN_EFI_DISPLAY_INFO_TABLE_GUID), nullptr);
        EXPECT_TRUE(firmware.allocated_pool().empty());
    }
    EXPECT_TRUE(firmware.console_text().empty());
}

// A table the firmware keeps installed is never freed under it.
TEST_F(display_test, TableTheFirmwareWillNotUninstallStaysAllocated)
{
    display_info *created = create_display_info_table();
    ASSERT_NE(created, nullptr);
    // Set after the creation, because creating the table goes through the same service and would
    // fail too.
    firmware.fail(service::InstallConfigurationTable, EFI_DEVICE_ERROR);

    remove_display_info_table(created);
    EXPECT_EQ(firmware.config_table(QUARN_EFI_DISPLAY_INFO_TABLE_GUID), created);
    ASSERT_EQ(firmware.allocated_pool().size(), 1u);
    EXPECT_EQ(firmware.allocated_pool()[0].buffer, created);
    EXPECT_EQ(firmware.calls(service::FreePool), 0u);
}

// A failed creation returns null, and this lets a caller pass that result on without testing it
// first.
TEST_F(display_test, RemovingNoTableCallsNothing)
{
    remove_display_info_table(nullptr);
    EXPECT_TRUE(firmware.call_log().empty());
}

// ---- the fill ------------------------------------------------------------------------------

struct colours {
    // Each channel has its size in bits and the position of its lowest bit.
    uint8_t red_bits, red_shift, green_bits, green_shift, blue_bits, blue_shift, pad_bits, pad_shift;
};
// Shift 0 is the first byte of a little-endian pixel, so red comes first in memory here and blue
// comes first in bgrx.
constexpr colours rgbx = {8, 0, 8, 8, 8, 16, 8, 24};
constexpr colours bgrx = {8, 16, 8, 8, 8, 0, 8, 24};

// Takes the stride in bytes and as stored, already cut to 16 bits, and computes the size from it:
// 7680 * 1080 = 8294400. It does not derive stride or depth from a mode, so the cases state them
// independently of the code under test.
display_info expected_table(uint16_t width, uint16_t height, uint16_t depth, uint16_t stride, const colours &c,
                            EFI_PHYSICAL_ADDRESS base)
{
    display_info t{};
    t.display_kind = 0x70;
    t.width = width;
    t.height = height;
    t.bits_per_pixel = depth;
    // The address is split in two halves: 0x123450000 is stored as low 0x23450000 and high 1.
    t.fb_base_low = static_cast<uint32_t>(base);
    t.fb_base_high = static_cast<uint32_t>(base >> 32);
    t.fb_size = uint32_t{stride} * height;
    t.stride = stride;
    t.red_bits = c.red_bits, t.red_shift = c.red_shift, t.green_bits = c.green_bits, t.green_shift = c.green_shift;
    t.blue_bits = c.blue_bits, t.blue_shift = c.blue_shift, t.pad_bits = c.pad_bits, t.pad_shift = c.pad_shift;
    t.buffer_count = 1;
    // Bit 0 is set in either case, and bit 1 joins it when the high half of the address is in use:
    // 0x80000000 gives 1 and 0x123450000 gives 3.
    t.fb_flags = t.fb_base_high ? 3 : 1;
    return t;
}

struct fill_case {
    const char *name;
    graphics_mode mode;
    EFI_PHYSICAL_ADDRESS base;
    display_info expected;
};
// Without this overload gtest would describe the parameter by dumping its bytes. The other case
// types have one for the same reason.
void PrintTo(const fill_case &c, std::ostream *out) { *out << c.name; }

class display_fill : public display_test, public ::testing::WithParamInterface<fill_case> {};

TEST_P(display_fill, DescribesTheCurrentModeByteForByte)
{
    const fill_case &c = GetParam();
    // The braces hold the list of modes, the index of the current one and the framebuffer's
    // address; a fourth member, used further down, marks the console's output.
    firmware.install_graphics_output({{c.mode}, 0, c.base});
    ASSERT_EQ(setup_framebuffer(&table, nullptr), EFI_SUCCESS);
    EXPECT_EQ(table, c.expected);
    EXPECT_TRUE(firmware.query_mode_calls().empty()) << "no request queries nothing";
    EXPECT_TRUE(firmware.set_mode_calls().empty());
    EXPECT_TRUE(firmware.allocated_pool().empty()) << "the handle buffer is freed";
}

// A field's size runs from its lowest to its highest set bit, gaps included, and the depth is the
// sum of the sizes. Bytes per pixel follow from the highest bit used by any field. In
// masks_gapped_field, 0x0F0F counts as 12 bits, so the depth is 12 + 4 + 0 + 4 = 20, but the
// highest bit is 15: two bytes per pixel and a stride of 200 for 100 pixels. In masks_with_gap the
// sizes add to 24 while the masks span 32 bits, so 1024 pixels take 4096 bytes.
INSTANTIATE_TEST_SUITE_P(
    cases, display_fill,
    ::testing::Values(
        fill_case{"rgb_1080p", rgb(1920, 1080), 0x80000000, expected_table(1920, 1080, 32, 7680, rgbx, 0x80000000)},
        fill_case{"bgr_padded_lines", bgr(1024, 768, 1056), 0x40000000,
                  expected_table(1024, 768, 32, 4224, bgrx, 0x40000000)},
        fill_case{"base_above_4g", bgr(800, 600), 0x123450000, expected_table(800, 600, 32, 3200, bgrx, 0x123450000)},
        fill_case{"negative_format_as_bgr", {640, 480, static_cast<EFI_GRAPHICS_PIXEL_FORMAT>(-1)}, 0x1000,
                  expected_table(640, 480, 32, 2560, bgrx, 0x1000)},
        fill_case{"masks_565", masked(800, 600, masks_565, 1000), 0x1000,
                  expected_table(800, 600, 16, 2000, {5, 11, 6, 5, 5, 0, 0, 0}, 0x1000)},
        // Whole bytes up to the highest used bit: 2 per pixel, not the 15 bits the sizes add to.
        fill_case{"masks_555_unused_top_bit", masked(1024, 768, masks_555), 0x1000,
                  expected_table(1024, 768, 15, 2048, {5, 10, 5, 5, 5, 0, 0, 0}, 0x1000)},
        fill_case{"masks_with_gap", masked(1024, 768, masks_high_red), 0x1000,
                  expected_table(1024, 768, 24, 4096, {8, 24, 8, 8, 8, 0, 0, 0}, 0x1000)},
        fill_case{"masks_gapped_field", masked(100, 10, {0x0F0F, 0x00F0, 0, 0xF000}), 0x1000,
                  expected_table(100, 10, 20, 200, {12, 0, 4, 4, 0, 0, 4, 12}, 0x1000)},
        fill_case{"masks_all_empty", masked(320, 200, {}), 0x1000, expected_table(320, 200, 0, 0, {}, 0x1000)},
        // 70,000 pixels: width 4,464 and stride 280,000 & 0xFFFF as stored; the size from those.
        fill_case{"wide_values_cut_to_16_bits", rgb(70000, 10), 0x1000,
                  expected_table(4464, 10, 32, 17856, rgbx, 0x1000)}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- the choice of the output --------------------------------------------------------------

struct output_spec {
    // The defaults describe a usable output that is not the console, so a case names only what
    // departs from that.
    EFI_GRAPHICS_PIXEL_FORMAT format = PixelBlueGreenRedReserved8BitPerColor;
    bool console = false;
    // Selects the pointer to clear after installation: the output's Mode or the Info inside it.
    // Either one makes the output unusable.
    enum { whole, no_mode_record, no_mode_info } record = whole;
};

struct choice_case {
    const char *name;
    std::vector<output_spec> outputs;
    int chosen;  // index, or -1 for none
    // Any other status is what LocateHandleBuffer is made to fail with, and setup_framebuffer has
    // to return that same status.
    EFI_STATUS locate_fails = EFI_SUCCESS;
};
void PrintTo(const choice_case &c, std::ostream *out) { *out << c.name; }

class output_choice : public display_test, public ::testing::WithParamInterface<choice_case> {};

TEST_P(output_choice, PrefersTheConsoleAmongUsableOutputs)
{
    const choice_case &c = GetParam();
    for (size_t i = 0; i < c.outputs.size(); i++) {
        const output_spec &wanted = c.outputs[i];
        graphics_mode mode = bgr(640, 480);
        mode.format = wanted.format;
        // Each output gets an address of its own, so the one in the table tells which output was
        // chosen: index 1 has 0x20000000.
        EFI_HANDLE handle = firmware.install_graphics_output({{mode}, 0, 0x10000000 * (i + 1), wanted.console});
        EFI_GRAPHICS_OUTPUT_PROTOCOL *output = firmware.graphics_output(handle);
        if (wanted.record == output_spec::no_mode_record)
            output->Mode = nullptr;
        if (wanted.record == output_spec::no_mode_info)
            output->Mode->Info = nullptr;
    }
    if (c.locate_fails != EFI_SUCCESS)
        firmware.fail(service::LocateHandleBuffer, c.locate_fails);

    const efi_status status = setup_framebuffer(&table, nullptr);
    if (c.chosen < 0) {
        // Outputs that exist but cannot be used end in EFI_NOT_FOUND, just as having no output
        // does.
        EXPECT_EQ(status, c.locate_fails != EFI_SUCCESS ? c.locate_fails : EFI_NOT_FOUND);
        EXPECT_EQ(table, display_info{}) << "nothing is filled";
    } else {
        EXPECT_EQ(status, EFI_SUCCESS);
        EXPECT_EQ(table.fb_base_low, 0x10000000u * static_cast<uint32_t>(c.chosen + 1));
    }
    EXPECT_TRUE(firmware.allocated_pool().empty()) << "the handle buffer is freed";
    // Holds for the failing cases too: a machine without a usable output is no reason for a
    // message.
    EXPECT_TRUE(firmware.console_text().empty());
}

constexpr output_spec plain = {};
constexpr output_spec console = {PixelBlueGreenRedReserved8BitPerColor, true};
constexpr output_spec blt_console = {PixelBltOnly, true};

// Usability is judged before the console preference, so a blt-only console loses to a plain
// output. Among usable outputs the first console wins, and without a console the first output
// does. The damaged records belong to console outputs, which would win if they were counted.
INSTANTIATE_TEST_SUITE_P(
    cases, output_choice,
    ::testing::Values(
        choice_case{"second_is_the_console", {plain, console}, 1},
        choice_case{"no_console_takes_the_first", {plain, plain}, 0},
        choice_case{"first_console_wins", {console, console}, 0},
        choice_case{"blt_only_console_never_counts", {blt_console, plain}, 1},
        choice_case{"only_blt_outputs", {blt_console}, -1},
        choice_case{"format_beyond_blt_never_counts", {{PixelFormatMax, true}, plain}, 1},
        choice_case{"no_mode_record_does_not_count", {{PixelBitMask, true, output_spec::no_mode_record}, plain}, 1},
        choice_case{"no_mode_info_does_not_count", {{PixelBitMask, true, output_spec::no_mode_info}, plain}, 1},
        choice_case{"no_output_at_all", {}, -1},
        choice_case{"locate_failure_returned_unchanged", {plain}, -1, EFI_OUT_OF_RESOURCES}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- the request kinds ---------------------------------------------------------------------

// Mode 0 is current; 6 is an rgb twin of it, 5 a bit-mask mode spanning 32 bits in 24 of size.
const std::vector<graphics_mode> offered = {
    bgr(1024, 768), rgb(800, 600), masked(1280, 1024, masks_565), bgr(1280, 1024),
    blt(640, 480),  masked(1600, 1200, masks_high_red), rgb(1024, 768),
};

// A case left at its defaults offers the common mode list with mode 0 current, expects no SetMode
// call and no message, and does not look at QueryMode.
struct request_case {
    const char *name;
    efifb_request_record request;
    // An empty list means that the current mode stays, either because it already fits or because
    // the request cannot be met.
    std::vector<uint32_t> set = {};  // SetMode calls
    std::vector<std::string> messages = {};
    std::vector<graphics_mode> modes = offered;
    uint32_t current = 0;
    // Without a value the calls go unchecked. An empty list is stricter: it demands that QueryMode
    // was not called at all.
    std::optional<std::vector<uint32_t>> queried = std::nullopt;  // QueryMode calls, where they matter
};
void PrintTo(const request_case &c, std::ostream *out) { *out << c.name; }

class request_kinds : public display_test, public ::testing::WithParamInterface<request_case> {};

TEST_P(request_kinds, SetTheModeTheRequestChooses)
{
    const request_case &c = GetParam();
    EFI_HANDLE handle = firmware.install_graphics_output({c.modes, c.current});
    set_request(c.request);
    // Success is expected in each case, also for an invalid request: a mode that cannot be had
    // costs at most a message, and the current mode is described instead.
    ASSERT_EQ(setup_framebuffer(&table, nullptr), EFI_SUCCESS);

    EXPECT_EQ(modes_set(), c.set);
    EXPECT_EQ(handoff_test::console_lines(firmware), c.messages);
    if (c.queried) {
        EXPECT_EQ(firmware.query_mode_calls(), *c.queried);
    }
    // Taken from the firmware's own record and not from c.set, so the check also covers the cases
    // in which no mode is set.
    const uint32_t current = firmware.graphics_output(handle)->Mode->Mode;
    EXPECT_EQ(table.width, static_cast<uint16_t>(c.modes[current].width)) << "the table follows the mode set";
    EXPECT_TRUE(firmware.allocated_pool().empty()) << "every information buffer is freed";
    EXPECT_EQ(firmware.bad_frees(), 0u);
}

const std::vector<uint32_t> none = {};
const std::string invalid_mode = "ERROR: Requested mode is invalid";
const std::string no_information = "ERROR: Couldn't get mode information";

// Alters one answer in a copy of the common list; the numbering stays, so the expected mode
// numbers still apply.
std::vector<graphics_mode> offered_with(uint32_t number, answer query)
{
    std::vector<graphics_mode> modes = offered;
    modes[number].query = query;
    return modes;
}

// Depth is matched by the bits the masks span, not by their sum: mode 5 has 24 colour bits spread
// over 32, so it fits a request for 32 and not one for 24. At 1280x1024, depth 32 passes over mode
// 2 with its 16 bits and takes mode 3. The automatic choice prefers the greater depth when sizes
// tie, then the lower number, and a best mode that is already current is not set again. When every
// query fails it sets mode 0, here although mode 1 was current.
INSTANTIATE_TEST_SUITE_P(
    cases, request_kinds,
    ::testing::Values(
        request_case{"no_request", kind_only(EFIFB_NONE), {}, {}, offered, 0, none},
        request_case{"unknown_kind", kind_only(9), {}, {}, offered, 0, none},
        request_case{"mode_already_current", mode_request(2), {}, {}, offered, 2, none},
        request_case{"mode_equal_to_max", mode_request(7), {}, {invalid_mode}, offered, 0, none},
        request_case{"mode_far_beyond_max", mode_request(0xFFFFFFFF), {}, {invalid_mode}, offered, 0, none},
        request_case{"mode_set", mode_request(3), {3}, {}, offered, 0, std::vector<uint32_t>{3}},
        request_case{"mode_query_fails", mode_request(1), {}, {no_information}, offered_with(1, answer::fails)},
        request_case{"mode_query_fails_with_a_buffer", mode_request(1), {}, {no_information},
                     offered_with(1, answer::fails_with_info)},
        request_case{"mode_query_without_information", mode_request(1), {}, {no_information},
                     offered_with(1, answer::succeeds_without_info)},
        request_case{"mode_blt_only", mode_request(4), {}, {"ERROR: Invalid PixelFormat"}},
        request_case{"resolution_current_fits", resolution(1024, 768), {}, {}, offered, 0, none},
        request_case{"resolution_first_match", resolution(1280, 1024), {2}},
        request_case{"resolution_format", resolution(1280, 1024, PixelBlueGreenRedReserved8BitPerColor), {3}},
        request_case{"resolution_rgb_twin_of_current", resolution(1024, 768, PixelRedGreenBlueReserved8BitPerColor),
                     {6}},
        request_case{"resolution_depth_32_skips_16", resolution(1280, 1024, EFIFB_ANY_FORMAT, 32), {3}},
        request_case{"resolution_depth_32_spanned_by_masks", resolution(1600, 1200, EFIFB_ANY_FORMAT, 32), {5}},
        request_case{"resolution_depth_is_not_the_sum", resolution(1600, 1200, EFIFB_ANY_FORMAT, 24), {}},
        request_case{"resolution_blt_never_matches", resolution(640, 480), {}},
        request_case{"resolution_nothing_matches", resolution(333, 333), {}},
        request_case{"resolution_skips_failed_queries", resolution(1280, 1024), {3}, {},
                     offered_with(2, answer::fails)},
        request_case{"auto_greater_depth_wins_a_tie",
                     kind_only(EFIFB_AUTO),
                     {2},
                     {},
                     {bgr(1024, 768), masked(1280, 1024, masks_565), bgr(1280, 1024)}},
        request_case{"auto_equal_modes_give_the_lower", kind_only(EFIFB_AUTO), {1}, {},
                     {bgr(800, 600), bgr(1024, 768), rgb(1024, 768)}},
        request_case{"auto_passes_over_blt", kind_only(EFIFB_AUTO), {}, {}, {bgr(800, 600), blt(1920, 1080)}},
        request_case{"auto_with_every_query_failing",
                     kind_only(EFIFB_AUTO),
                     {0},
                     {},
                     {with_query(bgr(800, 600), answer::fails), with_query(bgr(1024, 768), answer::fails_with_info)},
                     1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(display_test, FailedSetModeIsReportedAndTheCurrentModeFilled)
{
    firmware.install_graphics_output({offered, 0});
    firmware.fail(service::SetMode, EFI_DEVICE_ERROR);
    set_request(mode_request(3));
    ASSERT_EQ(setup_framebuffer(&table, nullptr), EFI_SUCCESS);
    EXPECT_EQ(handoff_test::console_lines(firmware), std::vector<std::string>{"ERROR: Failed to set requested mode"});
    // The requested mode 3 is 1280x1024, so 1024x768 shows that the table describes the mode still
    // in force and not the one asked for.
    EXPECT_EQ(table.width, 1024u);
    EXPECT_EQ(table.height, 768u);
}

// The fill reads the mode record afresh after SetMode; one left without information does not count.
TEST_F(display_test, OutputLeftWithoutModeInformationAfterSetModeIsNotUsed)
{
    EFI_HANDLE handle = firmware.install_graphics_output({offered, 0});
    // The output is whole while it is being chosen and loses its information only in SetMode, so a
    // check made at the time of the choice alone would not notice.
    firmware.after_call(service::SetMode, [&] { firmware.graphics_output(handle)->Mode->Info = nullptr; });
    set_request(mode_request(3));
    EXPECT_EQ(setup_framebuffer(&table, nullptr), EFI_NOT_FOUND);
    EXPECT_EQ(table, display_info{});
    EXPECT_TRUE(firmware.allocated_pool().empty());
}

// ---- the listing ---------------------------------------------------------------------------

class mode_listing : public display_test {
public:
    // The modes cover the different forms of a listing line: mode 1 fails its query, mode 5 has
    // empty masks, and the format of mode 6 is beyond the defined ones. Mode 0 is current.
    void SetUp() override
    {
        firmware.install_graphics_output({{bgr(1024, 768), with_query(rgb(1, 1), answer::fails), rgb(1920, 1080),
                                           masked(800, 600, masks_565), blt(640, 480), masked(320, 200, {}),
                                           {10, 10, static_cast<EFI_GRAPHICS_PIXEL_FORMAT>(7)}},
                                          0});
        set_request(kind_only(EFIFB_LIST));
    }
};

TEST_F(mode_listing, ListsEveryQueriedModeAlsoUnderQuiet)
{
    message_threshold = 3;  // "quiet"
    // A key that is already waiting ends the pause at once.
    firmware.queue_key(0, u'x');
    ASSERT_EQ(setup_framebuffer(&table, nullptr), EFI_SUCCESS);
    // Mode 1 has no line because its query failed, yet the range 0-6 still counts it. Bit-mask
    // modes show their depth in place of a colour order: 16 for mode 3, and nothing behind the
    // dash for mode 5, whose empty masks give depth 0. The last two modes carry the unusable mark.
    EXPECT_EQ(firmware.console_text(),
              "Available graphics modes are 0-6\r\n"
              "  * = current mode\r\n"
              "  - = unusable mode\r\n"
              "Mode   0 * : Resolution 1024x768-bgr\r\n"
              "Mode   2   : Resolution 1920x1080-rgb\r\n"
              "Mode   3   : Resolution 800x600-16\r\n"
              "Mode   4  -: Resolution 640x480-blt\r\n"
              "Mode   5   : Resolution 320x200-\r\n"
              "Mode   6  -: Resolution 10x10-xxx\r\n"
              "\r\n"
              "Press any key to continue (or wait 10 seconds)\r\n");
    // Listing is all this request does; the mode that was current stays and is the one described.
    EXPECT_TRUE(firmware.set_mode_calls().empty());
    EXPECT_TRUE(firmware.stalls().empty());
    EXPECT_EQ(table.width, 1024u);
    EXPECT_TRUE(firmware.allocated_pool().empty());
}

struct key_wait_case {
    const char *name;
    bool key;
    bool console_input;
    // Stall counts in microseconds, so 10000000 is the ten seconds named in the message.
    std::vector<uint64_t> stalls;
    bool reported;
};
void PrintTo(const key_wait_case &c, std::ostream *out) { *out << c.name; }

class listing_key_wait : public mode_listing, public ::testing::WithParamInterface<key_wait_case> {};

TEST_P(listing_key_wait, EndsByKeyOrTimeOutAndStallsOnlyWhenItFails)
{
    const key_wait_case &c = GetParam();
    if (c.key)
        firmware.queue_key(0, u'x');
    // With no input device there is no key event to wait for, which is the case that has to fall
    // back to a stall.
    if (!c.console_input)
        firmware.remove_console_input();
    ASSERT_EQ(setup_framebuffer(&table, nullptr), EFI_SUCCESS);
    EXPECT_EQ(firmware.stalls(), c.stalls);
    const bool reported = firmware.console_text().find(
                              "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\r\n") != std::string::npos;
    EXPECT_EQ(reported, c.reported);
    if (c.console_input) {
        // The timer is set exactly once whenever there is an input device, even when a key is
        // already queued.
        ASSERT_EQ(firmware.timer_settings().size(), 1u);
        EXPECT_EQ(firmware.timer_settings()[0].trigger_time, 100000000u) << "10 s in 100 ns units";
    }
}

// A time-out is an ordinary end of the wait: the timer brings it about, so it neither stalls nor
// prints an error. Only the missing input device does both.
INSTANTIATE_TEST_SUITE_P(cases, listing_key_wait,
                         ::testing::Values(key_wait_case{"key", true, true, {}, false},
                                           key_wait_case{"time_out", false, true, {}, false},
                                           key_wait_case{"no_console_input", false, false, {10000000}, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- the EDID ------------------------------------------------------------------------------

struct edid_case {
    const char *name;
    // No value means that the protocol is not installed at all. That differs from one installed
    // without data, because only a missing active protocol lets the discovered one be used.
    std::optional<std::vector<uint8_t>> active;  // empty bytes: an Edid pointer of NULL
    std::optional<std::vector<uint8_t>> discovered;
    std::vector<uint8_t> expected;
    // Replaces the size the protocol declares, so that it can disagree with the bytes actually
    // there.
    std::optional<uint32_t> active_size = std::nullopt;
};
void PrintTo(const edid_case &c, std::ostream *out) { *out << c.name; }

// The bytes count upwards and wrap after 255, so a copy shows both its source and where it began:
// first = 7 gives 7, 8, 9 and so on.
std::vector<uint8_t> pattern(size_t size, uint8_t first)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; i++)
        bytes[i] = static_cast<uint8_t>(first + i);
    return bytes;
}

const std::vector<uint8_t> zero_block(128, 0);

class edid_copy : public display_test, public ::testing::WithParamInterface<edid_case> {};

TEST_P(edid_copy, CopiesOneWholeBlockOrZeroes)
{
    const edid_case &c = GetParam();
    firmware.install_graphics_output({{bgr(640, 480)}});  // not chosen: its EDID is never read
    firmware.install_edid(firmware.install_graphics_output({{bgr(640, 480)}}), sim::edid_source::active,
                          pattern(128, 0x80));
    // Installed last but marked as the console, so it wins over the two outputs before it. Bytes
    // counting from 0x80 in the buffer would mean that the EDID of the wrong output was read.
    EFI_HANDLE chosen = firmware.install_graphics_output({{bgr(640, 480)}, 0, 0x80000000, true});
    if (c.active)
        firmware.install_edid(chosen, sim::edid_source::active, *c.active, c.active_size);
    if (c.discovered)
        firmware.install_edid(chosen, sim::edid_source::discovered, *c.discovered);

    // The filler shows up any byte left unwritten: even without an EDID the whole 128-byte block
    // has to be zeroed, not left alone.
    std::vector<uint8_t> buffer(128, 0x5A);
    ASSERT_EQ(setup_framebuffer(&table, buffer.data()), EFI_SUCCESS);
    EXPECT_EQ(buffer, c.expected);
}

// An active protocol settles the matter once it is present: with a null pointer or fewer than 128
// bytes the result is zeroes, although a good discovered EDID is at hand. The declared size
// counts, not the data behind it, so 128 bytes declared as 100 are refused. Longer data is cut to
// its first block.
INSTANTIATE_TEST_SUITE_P(
    cases, edid_copy,
    ::testing::Values(
        edid_case{"active", pattern(128, 1), pattern(128, 7), pattern(128, 1)},
        edid_case{"active_longer_gives_its_first_block", pattern(256, 1), std::nullopt, pattern(128, 1)},
        edid_case{"discovered_without_active", std::nullopt, pattern(200, 7), pattern(128, 7)},
        edid_case{"active_without_edid_is_final", std::vector<uint8_t>{}, pattern(128, 7), zero_block, 128},
        edid_case{"active_shorter_than_a_block", pattern(127, 1), pattern(128, 7), zero_block},
        edid_case{"active_size_below_its_bytes", pattern(128, 1), std::nullopt, zero_block, 100},
        edid_case{"no_edid_protocol", std::nullopt, std::nullopt, zero_block}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- in the boot sequence ------------------------------------------------------------------

class display_boot : public display_test {
public:
    // The boot sequence needs a kernel to load, so a payload of 128 KiB with uniform content is
    // put in place before each test.
    void SetUp() override
    {
        std::vector<uint8_t> kernel(128 * 1024, 0x11);
        sim::install_carried_payload(sim::make_payload(kernel.data(), kernel.size()), 64 * 1024);
    }

    handoff_test::boot_outcome boot()
    {
        return handoff_test::run_boot([&] {
            return run_boot_sequence(firmware.image_handle(), &firmware.loaded_image(), 0x40000000, "").code;
        });
    }

    // Recognises the table by memory type and size, because the boot sequence hands no pointer
    // back. This finds a leaked allocation even after the table was uninstalled.
    bool display_pool_left() const
    {
        for (const sim::pool_allocation &pool : firmware.allocated_pool())
            if (pool.type == EfiACPIReclaimMemory && pool.size == sizeof(display_info))
                return true;
        return false;
    }
};

TEST_F(display_boot, WithoutGraphicsOutputTheKernelGetsNoTableAndNoMessage)
{
    // A high threshold lets through messages that a lower one would hold back, so the search for
    // "ERROR" below is not satisfied merely by filtering.
    message_threshold = 10;
    ASSERT_TRUE(boot().entered);
    EXPECT_EQ(firmware.config_table(QUARN_EFI_DISPLAY_INFO_TABLE_GUID), nullptr);
    EXPECT_FALSE(display_pool_left());
    EXPECT_EQ(firmware.console_text().find("ERROR"), std::string::npos);
}

TEST_F(display_boot, KernelFindsTheFilledTable)
{
    firmware.install_graphics_output({{bgr(1024, 768)}, 0, 0x90000000});
    ASSERT_TRUE(boot().entered);
    // Looked up by GUID, the way a kernel finds it, and after the boot has run, so the table must
    // have outlasted the handoff.
    auto *installed = static_cast<const display_info *>(firmware.config_table(QUARN_EFI_DISPLAY_INFO_TABLE_GUID));
    ASSERT_NE(installed, nullptr);
    EXPECT_EQ(*installed, expected_table(1024, 768, 32, 4096, bgrx, 0x90000000));
}

TEST_F(display_boot, FailedHandoffRemovesTheTable)
{
    firmware.install_graphics_output({{bgr(1024, 768)}});
    // The output is usable, so a table is filled and installed before the exit is refused. The
    // failed boot then has to undo both steps: the GUID must lead to nothing and the pool must be
    // free again.
    firmware.refuse_exit_boot_services(2);
    ASSERT_FALSE(boot().entered);
    EXPECT_EQ(firmware.config_table(QUARN_EFI_DISPLAY_INFO_TABLE_GUID), nullptr);
    EXPECT_FALSE(display_pool_left());
}

}  // namespace
