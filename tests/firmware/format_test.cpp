// The text formatter: conversions, flags, widths and precisions, UTF-16 texts, and what is stored
// when the buffer is too small.
#include "firmware/format.h"

#include <gtest/gtest.h>

#include <charconv>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Runs format_text and parse_format_number on tables of inputs and compares the result, the stored
// bytes and the bytes that must stay untouched. CASE turns an expected output and an argument list
// into a format_case, and expect_cases runs it with a large buffer and then with none. Buffers are
// filled with the sentinel first, so a byte that still holds it was not written. Tests that need
// exact-size texts, a small buffer or a computed reference call format_text directly instead of
// going through the table.
constexpr char sentinel = 0x5A;

// One call of format_text and the complete output it must give (0 bytes included); the result
// must be that output's length.
struct format_case {
    // The argument list as source text, used only to name the case in a failure trace.
    const char *call;
    std::string expected;
    std::function<int32_t(char *, uint64_t)> run;
};

// The expected text must be a string literal: sizeof counts embedded zeros, so "a\0b" has length
// 3, while a pointer would give the pointer's size. The lambda captures nothing, so arguments can
// name only constants and namespace-scope objects, and they are evaluated anew on both runs.
#define CASE(expected, ...)                                                                   \
    format_case                                                                               \
    {                                                                                         \
        #__VA_ARGS__, std::string(expected, sizeof(expected) - 1),                            \
            [](char *buffer, uint64_t size) { return format_text(buffer, size, __VA_ARGS__); } \
    }

// Each case runs into a large buffer (the stored text, its terminator and nothing behind it are
// checked) and once with size 0 and no buffer (nothing may be stored, the count stays the same).
void expect_cases(const std::vector<format_case> &cases)
{
    for (const format_case &c : cases) {
        SCOPED_TRACE(c.call);
        char buffer[512];
        std::memset(buffer, sentinel, sizeof buffer);
        const int32_t result = c.run(buffer, sizeof buffer);
        // Has to be an ASSERT, because the result serves as length and index below. It leaves this
        // function, so the remaining cases of the table are then not run.
        ASSERT_EQ(result, static_cast<int32_t>(c.expected.size()));
        // Built from the returned length rather than up to the first 0, since %c may store a 0 in
        // the middle of the output.
        EXPECT_EQ(std::string(buffer, result), c.expected);
        EXPECT_EQ(buffer[result], 0);
        EXPECT_EQ(buffer[result + 1], sentinel);
        EXPECT_EQ(c.run(nullptr, 0), result);
    }
}

// Typed nulls give each conversion a pointer of the type it reads, and at namespace scope the
// captureless lambdas of CASE can use them.
const void *const null_pointer = nullptr;
const char *const null_text = nullptr;
const char16_t *const null_wide = nullptr;

// The pair decodes as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
const char16_t pair_text[] = {0xD83D, 0xDE00, 0};      // U+1F600
const char16_t high_then_a[] = {0xD800, 'A', 0};
// Both halves are present but in the wrong order, so they form no pair and each becomes its own
// replacement character.
const char16_t low_then_high[] = {0xDC00, 0xD800, 0};
const char16_t high_alone[] = {0xD800, 0};
const char16_t a_pair_b[] = {'A', 0xD83D, 0xDE00, 'B', 0};
const char16_t a_high_b[] = {'A', 0xD800, 'B', 0};
const char16_t euro[] = {0x20AC, 0};
const char16_t mixed[] = {'a', 0xE9, 0x20AC, 'z', 0};  // 1 + 2 + 3 + 1 bytes

// The UTF-8 bytes that stand for an unpaired surrogate. As literals, these macros join with
// neighbouring literals before CASE takes sizeof.
#define FFFD "\xEF\xBF\xBD"
#define SMILE "\xF0\x9F\x98\x80"

// A precision or the - flag switches zero padding off: "%05.3d" of 7 gives two spaces and 007. A
// negative * width means left alignment in its absolute value, and a negative * precision counts
// as none. The value is cut to its length modifier before the zero test, so "%.0hhu" of 256 prints
// nothing, just as 0 does.
TEST(FormatText, IntegerSignsWidthsAndPrecisions)
{
    expect_cases({
        CASE("0 -1 42 2147483647 -2147483648", "%d %d %i %d %d", 0, -1, 42, INT_MAX, INT_MIN),
        CASE("abcdef ABCDEF 777", "%x %X %o", 0xABCDEF, 0xABCDEF, 0777),
        CASE("-0042", "%05d", -42),
        CASE("-42  ", "%-05d", -42),
        CASE("  007", "%05.3d", 7),
        CASE("-0003", "%0*d", 5, -3),
        CASE("    -007", "%8.3d", -7),
        CASE("+3   |", "%-+5d|", 3),
        CASE("+5 +5  5", "%+d % +d % d", 5, 5, 5),
        CASE("5 5 5 0000000000000005", "%+u % x %+o %+p", 5, 5, 5, reinterpret_cast<void *>(5)),
        CASE("1    |", "%*d|", -5, 1),
        CASE("3", "%.*d", -1, 3),
        CASE("   005", "%*.*d", 6, 3, 5),
        CASE("[][][]", "[%.0d][%.0x][%.d]", 0, 0, 0),
        CASE("     ", "%5.0d", 0),
        CASE("+", "%+.0d", 0),
        CASE("||24", "%.0hhu|%.0hhu|%.0hhu", 0, 256, 24),
        CASE("    1", "%4294967301d", 1),  // the width wraps modulo 2^32 to 5
    });
}

// The prefix counts towards the width and zero padding goes behind it: "%#05x" of 1 is 0x plus
// 001. A zero value keeps its 0x, unless precision 0 removes the digits and the prefix with them.
// For octal, # adds a 0 only if the digits do not already start with one, so "%#.5o" of 8 stays
// 00010.
TEST(FormatText, AlternateForms)
{
    expect_cases({
        CASE("0x0", "%#x", 0),
        CASE("", "%#.0x", 0),
        CASE("0 0", "%#o %#.0o", 0, 0),
        CASE("010", "%#o", 8),
        CASE("00010", "%#.5o", 8),
        CASE("  0x1", "%#5x", 1),
        CASE("0x001", "%#05x", 1),
        CASE("0x000", "%#05x", 0),
        CASE("0x1   |", "%#-6x|", 1),
        CASE("0XFF", "%#X", 255),
        CASE("5 5", "%#d %#u", 5, 5),
    });
}

// %p prints 16 digits unless a precision says otherwise, and h does not shorten it. For integers
// the modifier keeps the low bits and then applies the sign: 0x1FF as hhd is 0xFF, thus -1, and
// 0x18000 as hd is 0x8000, thus -32768.
TEST(FormatText, PointersAndLengthModifiers)
{
    expect_cases({
        CASE("0000000000001234", "%p", reinterpret_cast<void *>(0x1234)),
        CASE("0x0000000000001234", "%#p", reinterpret_cast<void *>(0x1234)),
        CASE("0012", "%.4p", reinterpret_cast<void *>(0x12)),
        CASE("00000000000000000001", "%020p", reinterpret_cast<void *>(1)),
        CASE("123456789abcdef0", "%hp", reinterpret_cast<void *>(0x123456789ABCDEF0)),
        CASE("0000000000000000", "%p", null_pointer),
        CASE("-1 -32768 255 2345", "%hhd %hd %hhu %hx", 0x1FF, 0x18000, 0x1FF, 0x12345),
        CASE("4294967295", "%u", -1),
        CASE("18446744073709551615", "%lu", UINT64_MAX),
        CASE("-9223372036854775808", "%ld", INT64_MIN),
        CASE("1777777777777777777777", "%lo", UINT64_MAX),
        CASE("10000000000000000000", "%lu", 10000000000000000000ull),
        CASE("ffffffffffffffff -1", "%lx %lld", UINT64_MAX, -1ll),
        CASE("8000000000000000", "%llx", 0x8000000000000000ull),
    });
}

// Output and count stop before the offending %, and nothing behind it is printed. A % after a
// width or flag is no escape, and mixed h and l are refused. In the "%ldb%qc" case the 5 and the b
// are already out when q ends the run.
TEST(FormatText, UnknownConversionEndsTheOutput)
{
    expect_cases({
        CASE("a", "a%5%b"),
        CASE("a", "a%-%b"),
        CASE("a", "a%zub", 1),
        CASE("a", "a%hls", u"x"),
        CASE("a", "a%lhd", 1),
        CASE("a", "a%"),
        CASE("a", "a%5"),
        CASE("a%b", "a%%b"),
        CASE("a5b", "a%ldb%qc", 5l, 'x'),
        CASE("\x80\xFF", "\x80\xFF"),  // bytes of 0x80 and above are plain text
    });
}

// %c stores the low byte, so 0x141 prints A, and a 0 counts as a character. The 0 flag pads
// characters and texts with spaces. A precision counts bytes and may cut a UTF-8 sequence, as
// "%.1s" does. A null text prints (null) only if the precision has room for all six characters;
// with 5 it prints nothing.
TEST(FormatText, CharactersAndNarrowTexts)
{
    expect_cases({
        CASE("a\0b", "a%cb", 0),
        CASE("    A", "%05c", 65),
        CASE("A A", "%+c %.0c", 65, 65),
        CASE("x  |", "%-3c|", 'x'),
        CASE("B A", "%hhc %c", 'B', 0x141),
        CASE("abc   ab|ab   |", "%s%5s|%-5s|", "abc", "ab", "ab"),
        CASE("   ab", "%05s", "ab"),
        CASE("abc", "%.*s", -2, "abc"),
        CASE("[][ab]", "[%.s][%.2s]", "abc", "abc"),
        CASE("abc abc", "%hs %lls", "abc", "abc"),
        CASE("\xC3\xA9", "%.2s", "\xC3\xA9"),
        CASE("\xC3", "%.1s", "\xC3\xA9"),
        CASE("(null)", "%s", null_text),
        CASE("", "%.5s", null_text),
        CASE("(null)", "%.6s", null_text),
        CASE("  (null)", "%8s", null_text),
        CASE("(null)  ", "%-8s", null_text),
        CASE("(null)", "%ls", null_wide),
        CASE("", "%.3ls", null_wide),
    });
}

// %lc keeps 16 bits, so 0x1D800 is read as the surrogate 0xD800, and a 0 prints nothing but
// padding. A %ls precision counts output bytes and keeps characters whole: with 4, A takes one
// byte, the pair needs four more, and only A is printed. A lone high surrogate is held to the same
// four bytes although its replacement takes three.
TEST(FormatText, WideCharactersAndTexts)
{
    expect_cases({
        CASE("", "%lc", 0),
        CASE("   ", "%3lc", 0),
        CASE(FFFD FFFD FFFD, "%lc%lc%lc", 0xD800, 0xDC00, 0x1D800),
        CASE("A\xC3\xA9\xE2\x82\xAC", "%lc%lc%lc", 'A', 0xE9, 0x20AC),
        CASE("A", "%.0lc", 'A'),  // a precision does not limit lc
        CASE(SMILE, "%ls", pair_text),
        CASE(FFFD "A", "%ls", high_then_a),
        CASE(FFFD FFFD, "%ls", low_then_high),
        CASE(FFFD, "%ls", high_alone),
        CASE("A", "%.4ls", a_pair_b),
        CASE("A" SMILE, "%.5ls", a_pair_b),
        CASE("A" SMILE "B", "%.6ls", a_pair_b),
        CASE("A", "%.4ls", a_high_b),  // a high surrogate asks room for a whole pair
        CASE("A" FFFD "B", "%.5ls", a_high_b),
        CASE("", "%.2ls", euro),
        CASE("a\xC3\xA9\xE2\x82\xAC", "%.*ls", 6, mixed),
        CASE("   \xE2\x82\xAC|", "%6ls|", euro),  // the field counts output bytes
        CASE("", "%.0ls", reinterpret_cast<const char16_t *>(0x10)),  // not read at all
    });
}

// A UTF-16 text is read only as far as the limit needs: exact-size heap copies let the address
// sanitizer catch any unit read beyond.
TEST(FormatText, WideTextIsReadOnlyUpToTheLimit)
{
    struct {
        std::vector<char16_t> units;  // no terminating zero unit
        // Each limit ends the read at the last unit given. For A and 0xD800 with 4, one byte is
        // used and a pair would need four, so the unit after the surrogate must not be looked at.
        int32_t precision;
        std::string expected;
    } const cases[] = {
        {{'A', 'B'}, 2, "AB"},
        {{'A', 0xD83D, 0xDE00}, 5, "A" SMILE},
        {{'A', 0xD800}, 4, "A"},
        {{0x20AC}, 3, "\xE2\x82\xAC"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expected);
        // A separate array of exactly this many units; a vector could have spare capacity that
        // hides an overread.
        auto units = std::make_unique<char16_t[]>(c.units.size());
        std::copy(c.units.begin(), c.units.end(), units.get());
        char buffer[16];
        const int32_t result = format_text(buffer, sizeof buffer, "%.*ls", c.precision, units.get());
        EXPECT_EQ(std::string(buffer, result), c.expected);
    }

    // The same check for %s: there is no terminator behind the b, so the precision alone must end
    // the read.
    auto narrow = std::make_unique<char[]>(2);
    narrow[0] = 'a', narrow[1] = 'b';
    char buffer[4];
    EXPECT_EQ(format_text(buffer, sizeof buffer, "%.2s", narrow.get()), 2);
}

// Decimal digits come from 16-bit limbs and base-10000 groups: check them against a reference
// at the limb and group boundaries and on many pseudo-random values, with octal and hexadecimal.
TEST(FormatText, DigitsMatchAReferenceConversion)
{
    std::vector<uint64_t> values = {0, 9, 10, 9999, 10000, 65535, 65536, 99999999, 100000000, UINT64_MAX};
    for (int bit = 0; bit < 64; ++bit) {
        const uint64_t power = 1ull << bit;
        values.insert(values.end(), {power - 1, power, power + 1});
    }
    // The last pass has power at 10^18 and inserts the neighbours of 10^19, the largest power of
    // ten in 64 bits; the bound stops the loop before the product could overflow.
    for (uint64_t power = 1; power <= 10000000000000000000ull / 10; power *= 10)
        values.insert(values.end(), {power * 10 - 1, power * 10, power * 10 + 1});
    // The fixed seed gives the same values on each run, so a mismatch can be repeated.
    std::mt19937_64 random(20240601);
    for (int i = 0; i < 4000; ++i) {
        const uint64_t value = random();
        // The mask fills two of the four 16-bit limbs with ones, and the shift yields numbers of
        // many lengths.
        values.insert(values.end(), {value, value | 0xFFFF0000FFFF0000ull, value >> (i % 64)});
    }

    for (uint64_t value : values) {
        // The longest possible line is 20 + 20 + 22 + 16 digits and signs plus three spaces and
        // the terminator, 82 bytes.
        char buffer[96];
        format_text(buffer, sizeof buffer, "%lu %ld %lo %lx", value, static_cast<int64_t>(value), value, value);
        std::string expected = std::to_string(value) + " " + std::to_string(static_cast<int64_t>(value));
        for (int base : {8, 16}) {
            char digits[32];
            *std::to_chars(digits, digits + sizeof digits, value, base).ptr = 0;
            expected += std::string(" ") + digits;
        }
        ASSERT_EQ(std::string(buffer), expected) << value;
    }
}

TEST(FormatText, StoresOnlyWhatFitsAndAlwaysTerminates)
{
    const std::string full = "x   42|ab  |0xff";
    // The full text has 16 characters: size 16 loses the last one, 17 fits exactly and 18 leaves a
    // byte to spare.
    for (uint64_t size = 1; size <= full.size() + 2; ++size) {
        SCOPED_TRACE(size);
        char buffer[32];
        std::memset(buffer, sentinel, sizeof buffer);
        const int32_t result = format_text(buffer, size, "x%5d|%-4s|%#x", 42, "ab", 255);
        EXPECT_EQ(result, static_cast<int32_t>(full.size()));
        // One byte is kept for the terminator: size 5 stores four characters.
        const uint64_t stored = std::min<uint64_t>(size - 1, full.size());
        EXPECT_EQ(std::string(buffer, stored), full.substr(0, stored));
        EXPECT_EQ(buffer[stored], 0);
        EXPECT_EQ(buffer[size], sentinel);
    }
}

// A multi-byte character is stored only whole with room for the terminator behind it; where it
// does not fit a 0 marks where it would begin and the bytes up to the terminator stay as they were.
TEST(FormatText, MultiByteCharacterStoredOnlyWhole)
{
    constexpr char s = sentinel;
    struct {
        const char *format;
        const char16_t *text;
        uint64_t size;
        // With size 5, a and b take bytes 0 and 1 and the euro sign would fill 2 to 4, leaving no
        // terminator. So byte 2 becomes 0, byte 3 keeps the sentinel and byte 4 ends the text. The
        // c behind it is not stored in the gap either, yet the result still counts all 6 bytes.
        std::vector<char> stored;  // the buffer's first size + 1 bytes afterwards
        int32_t result;
    } const cases[] = {
        {"ab%lsc", euro, 4, {'a', 'b', 0, 0, s}, 6},
        {"ab%lsc", euro, 5, {'a', 'b', 0, s, 0, s}, 6},
        {"ab%lsc", euro, 6, {'a', 'b', '\xE2', '\x82', '\xAC', 0, s}, 6},
        {"%ls", pair_text, 4, {0, s, s, 0, s}, 4},
        {"%ls", pair_text, 5, {'\xF0', '\x9F', '\x98', '\x80', 0, s}, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.format << " size " << c.size);
        char buffer[16];
        std::memset(buffer, sentinel, sizeof buffer);
        EXPECT_EQ(format_text(buffer, c.size, c.format, c.text), c.result);
        EXPECT_EQ(std::vector<char>(buffer, buffer + c.size + 1), c.stored);
    }
}

TEST(FormatText, TinyBuffers)
{
    char buffer[8];
    std::memset(buffer, sentinel, sizeof buffer);
    EXPECT_EQ(format_text(buffer, 1, "abc"), 3);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(buffer[1], sentinel);

    std::memset(buffer, sentinel, sizeof buffer);
    EXPECT_EQ(format_text(buffer, 4, "abcdef"), 6);
    // The fifth byte lies outside the given size; Z is the sentinel 0x5A.
    EXPECT_EQ(std::string(buffer, 5), std::string("abc\0Z", 5));
}

// Supplies the va_list that parse_format_number takes by pointer, so that a * can fetch its value
// from the arguments given here.
int32_t parse_with(const char **cursor, ...)
{
    va_list arguments;
    va_start(arguments, cursor);
    const int32_t result = parse_format_number(cursor, &arguments);
    va_end(arguments);
    return result;
}

TEST(ParseFormatNumber, DigitRunsStarAndNothing)
{
    struct {
        const char *text;
        // Digits accumulate modulo 2^32 and are returned as signed: 4294967295 gives -1 and
        // 2147483648 gives INT_MIN. A minus sign is not a digit, so "-3" gives 0 and leaves the
        // cursor in place.
        int32_t expected;
        ptrdiff_t consumed;
    } const cases[] = {
        {"123x", 123, 3}, {"0", 0, 1},  {"4294967295", -1, 10}, {"2147483648d", INT_MIN, 10},
        {"*d", 77, 1},    {"x12", 0, 0}, {"-3", 0, 0},            {"", 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const char *cursor = c.text;
        // 77 is passed for all rows, but only the * row returns it.
        EXPECT_EQ(parse_with(&cursor, 77), c.expected);
        EXPECT_EQ(cursor - c.text, c.consumed);
    }
}

}  // namespace
