// The graphics request: every item form, the items it skips, and the last accepted item deciding.
#include "features/efifb_request.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/sim/sim_firmware.h"

// Found by argument lookup, so they stand beside the record's own (global) namespace.
static bool operator==(const efifb_request_record &a, const efifb_request_record &b)
{
    // The fields are compared one by one, so padding bytes in the record play no part. The kind
    // decides what mode means: EFIFB_RESOLUTION keeps its width there, EFIFB_MODE its mode number.
    return a.kind == b.kind && a.mode == b.mode && a.height == b.height && a.format == b.format &&
           a.bits_per_pixel == b.bits_per_pixel;
}

// GoogleTest calls this to print a record when a comparison fails. The unary plus promotes the
// uint8_t depth to int, so 16 prints as a number and not as a control character.
static void PrintTo(const efifb_request_record &r, std::ostream *out)
{
    *out << "{kind " << r.kind << ", mode/width " << r.mode << ", height " << r.height << ", format "
         << r.format << ", bpp " << +r.bits_per_pixel << "}";
}

namespace {

// Arguments left out become 0, and a format of 0 is also what the -rgb suffix sets. A resolution
// case without a format suffix must therefore pass ANY itself.
efifb_request_record request(uint32_t kind, uint32_t mode_or_width = 0, uint32_t height = 0, int32_t format = 0,
                             uint8_t bits_per_pixel = 0)
{
    efifb_request_record r = {};
    r.kind = kind;
    r.mode = mode_or_width;
    r.height = height;
    r.format = format;
    r.bits_per_pixel = bits_per_pixel;
    return r;
}

// What an earlier option left behind: items that are skipped must not touch any of it.
const efifb_request_record earlier = request(EFIFB_RESOLUTION, 640, 480, 1, 24);

// One option text and the full record it must leave, including the fields that the text does not
// write.
struct efifb_case {
    const char *name;
    std::string text;
    efifb_request_record expected;
};
void PrintTo(const efifb_case &c, std::ostream *out) { *out << c.name; }

// The accepted and the skipped cases both run through one test body; they differ only in the
// record they expect.
class parse_efifb : public ::testing::TestWithParam<efifb_case> {};

TEST_P(parse_efifb, WritesTheRequest)
{
    // The reset comes first because it also clears the request; after the seeding it would wipe
    // the earlier values that the cases rely on.
    reset_product_globals();
    efifb_request = earlier;
    parse_efifb_option(GetParam().text.c_str());
    // All five fields must match. With the earlier 640x480, format 1 and depth 24 in place, mode=3
    // has to give mode 3 and still show height 480, format 1 and depth 24.
    EXPECT_EQ(efifb_request, GetParam().expected);
}

// Stored by a resolution without a format suffix. Such an item resets format and depth too, so the
// earlier 1 and 24 become ANY and 0.
constexpr int32_t ANY = EFIFB_ANY_FORMAT;

// Numbers that are too large keep their low bits: depth 300 becomes 300 - 256 = 44, width
// 4294968320 becomes 1024. Items apply in order to the same record, so 1024x768,mode=2 ends as
// mode 2 with height 768, format ANY and depth 0. In "1024x768 ,list" the space spoils the first
// item, and the height stays 480.
INSTANTIATE_TEST_SUITE_P(
    accepted, parse_efifb,
    ::testing::Values(
        efifb_case{"resolution", "1024x768", request(EFIFB_RESOLUTION, 1024, 768, ANY, 0)},
        efifb_case{"resolution_leading_zeros", "01024x0768", request(EFIFB_RESOLUTION, 1024, 768, ANY, 0)},
        efifb_case{"resolution_zero_width", "0x768", request(EFIFB_RESOLUTION, 0, 768, ANY, 0)},
        efifb_case{"rgb", "1024x768-rgb", request(EFIFB_RESOLUTION, 1024, 768, 0, 0)},
        efifb_case{"bgr", "1024x768-bgr", request(EFIFB_RESOLUTION, 1024, 768, 1, 0)},
        efifb_case{"depth", "1024x768-16", request(EFIFB_RESOLUTION, 1024, 768, ANY, 16)},
        efifb_case{"depth_zero", "1024x768-0", request(EFIFB_RESOLUTION, 1024, 768, ANY, 0)},
        efifb_case{"depth_low_8_bits", "1024x768-300", request(EFIFB_RESOLUTION, 1024, 768, ANY, 44)},
        efifb_case{"width_low_32_bits", "4294968320x1", request(EFIFB_RESOLUTION, 1024, 1, ANY, 0)},
        // A mode item writes only kind and mode; the rest stays as it was.
        efifb_case{"mode_decimal", "mode=3", request(EFIFB_MODE, 3, 480, 1, 24)},
        efifb_case{"mode_hex", "mode=0x1f", request(EFIFB_MODE, 31, 480, 1, 24)},
        efifb_case{"mode_hex_upper", "mode=0X1F", request(EFIFB_MODE, 31, 480, 1, 24)},
        efifb_case{"mode_octal", "mode=017", request(EFIFB_MODE, 15, 480, 1, 24)},
        efifb_case{"mode_low_32_bits", "mode=4294967297", request(EFIFB_MODE, 1, 480, 1, 24)},
        efifb_case{"mode_without_digits", "mode=", request(EFIFB_MODE, 0, 480, 1, 24)},
        efifb_case{"mode_without_digits_then_comma", "mode=,", request(EFIFB_MODE, 0, 480, 1, 24)},
        efifb_case{"auto", "auto", request(EFIFB_AUTO, 640, 480, 1, 24)},
        efifb_case{"list", "list", request(EFIFB_LIST, 640, 480, 1, 24)},
        // Empty items are skipped, and the last accepted item decides.
        efifb_case{"empty_item_first", ",list", request(EFIFB_LIST, 640, 480, 1, 24)},
        efifb_case{"empty_items_behind", "list,,,", request(EFIFB_LIST, 640, 480, 1, 24)},
        efifb_case{"auto_then_list", "auto,list", request(EFIFB_LIST, 640, 480, 1, 24)},
        efifb_case{"list_then_auto", "list,auto", request(EFIFB_AUTO, 640, 480, 1, 24)},
        efifb_case{"junk_behind_auto", "auto,junk", request(EFIFB_AUTO, 640, 480, 1, 24)},
        efifb_case{"resolution_among_junk", "junk,1280x1024-bgr,junk", request(EFIFB_RESOLUTION, 1280, 1024, 1, 0)},
        efifb_case{"resolution_then_mode", "1024x768,mode=2", request(EFIFB_MODE, 2, 768, ANY, 0)},
        efifb_case{"mode_then_resolution", "mode=2,1024x768", request(EFIFB_RESOLUTION, 1024, 768, ANY, 0)},
        efifb_case{"space_ends_the_resolution", "1024x768 ,list", request(EFIFB_LIST, 640, 480, 1, 24)}),
    [](const auto &info) { return std::string(info.param.name); });

// Each of these is skipped whole and leaves the earlier request exactly as it was.
INSTANTIATE_TEST_SUITE_P(
    skipped, parse_efifb,
    ::testing::Values(
        efifb_case{"empty", "", earlier},
        efifb_case{"suffix_rgbx", "1024x768-rgbx", earlier},
        efifb_case{"suffix_rgb16", "1024x768-rgb16", earlier},
        efifb_case{"suffix_upper_case", "1024x768-RGB", earlier},
        efifb_case{"two_suffixes", "1024x768-bgr-16", earlier},
        efifb_case{"depth_then_format", "1024x768-16-rgb", earlier},
        efifb_case{"hex_depth", "1024x768-0x10", earlier},
        efifb_case{"dash_without_suffix", "1024x768-", earlier},
        efifb_case{"trailing_x", "1024x768x", earlier},
        efifb_case{"upper_case_x", "1024X768", earlier},
        efifb_case{"no_height", "1024x", earlier},
        efifb_case{"no_width", "x768", earlier},
        efifb_case{"mode_bad_octal", "mode=08", earlier},
        efifb_case{"mode_trailing_junk", "mode=5x", earlier},
        efifb_case{"mode_signed", "mode=-1", earlier},
        efifb_case{"mode_space", "mode= 3", earlier},
        efifb_case{"mode_hex_without_digit", "mode=0x", earlier},
        efifb_case{"mode_upper_case", "Mode=3", earlier},
        efifb_case{"auto_upper_case", "AUTO", earlier},
        efifb_case{"autox", "autox", earlier},
        efifb_case{"listx", "listx", earlier},
        efifb_case{"all_items_skipped", "junk,,listx,1024x", earlier}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(parse_efifb_calls, EachCallStartsFromTheLastRequest)
{
    reset_product_globals();
    EXPECT_EQ(efifb_request, request(EFIFB_NONE)) << "no request before any option";
    // Starting from the cleared record, a skipped item must leave the kind at EFIFB_NONE.
    parse_efifb_option("junk");
    EXPECT_EQ(efifb_request, request(EFIFB_NONE));
    // The second call changes only kind and mode. Height 600, format 1 and depth 0 come from the
    // first call, so a parser that cleared the record at its start would fail here.
    parse_efifb_option("800x600-bgr");
    parse_efifb_option("mode=7");
    EXPECT_EQ(efifb_request, request(EFIFB_MODE, 7, 600, 1, 0));
}

}  // namespace
