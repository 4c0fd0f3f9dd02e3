// The character-class table, command-line white space and the integer parsers.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "options/char_class.h"

namespace {

// A few characters from each region of the table, its edges first.
TEST(CharClassTable, RegionsHoldTheirClasses)
{
    struct row {
        unsigned character;
        uint8_t entry;
    };
    const row rows[] = {
        {0x00, 0x08}, {0x08, 0x08}, {0x09, 0x28}, {0x0A, 0x28}, {0x0D, 0x28}, {0x0E, 0x08}, {0x1F, 0x08},
        {' ', 0xA0},  {'!', 0x10},  {'/', 0x10},  {'0', 0x04},  {'9', 0x04},  {':', 0x10},  {'@', 0x10},
        {'A', 0x41},  {'F', 0x41},  {'G', 0x01},  {'Z', 0x01},  {'[', 0x10},  {'`', 0x10},  {'a', 0x42},
        {'f', 0x42},  {'g', 0x02},  {'z', 0x02},  {'{', 0x10},  {'~', 0x10},  {0x7F, 0x08}, {0x80, 0x00},
        {0x9F, 0x00}, {0xA0, 0xA0}, {0xA1, 0x10}, {0xBF, 0x10}, {0xC0, 0x01}, {0xD6, 0x01}, {0xD7, 0x10},
        {0xD8, 0x01}, {0xDE, 0x01}, {0xDF, 0x02}, {0xF6, 0x02}, {0xF7, 0x10}, {0xF8, 0x02}, {0xFF, 0x02},
    };
    for (const row &r : rows)
        EXPECT_EQ(char_class_table[r.character], r.entry) << std::hex << "character 0x" << r.character;
}

// The parser's digit test reads bits 0x44: exactly the sixteen hexadecimal digits in either case.
TEST(CharClassTable, DigitOrHexBitsMarkOnlyHexDigits)
{
    const std::string hex = "0123456789ABCDEFabcdef";
    for (unsigned c = 0; c < 256; ++c) {
        const bool expected = hex.find(static_cast<char>(c)) != std::string::npos && c != 0;
        EXPECT_EQ((char_class_table[c] & 0x44) != 0, expected) << std::hex << "character 0x" << c;
    }
}

TEST(CommandLineSpace, OnlyAsciiWhiteSpace)
{
    for (uint32_t c = 0; c < 0x10000; ++c) {
        const bool expected = (c >= 0x09 && c <= 0x0D) || c == ' ';
        EXPECT_EQ(is_command_line_space(c), expected) << std::hex << "unit 0x" << c;
    }
}

TEST(SkipWhiteSpace, StopsAtTheFirstOtherByte)
{
    struct row {
        std::string text;
        size_t expected_offset;
    };
    const std::vector<row> rows = {
        {" \t\r x", 4},      {"", 0},       {" \t\n\v\f\r", 6}, {"x ", 0},
        {"\xA0x", 0},        {"\x85 x", 0}, {"  \xC2\xA0", 2},
    };
    for (const row &r : rows)
        EXPECT_EQ(skip_white_space(r.text.c_str()) - r.text.c_str(), static_cast<ptrdiff_t>(r.expected_offset))
            << "text '" << r.text << "'";
}

struct unsigned_case {
    const char *text;
    int32_t base;
    uint64_t value;
    size_t end_offset;
};

TEST(ParseUnsigned, BasesPrefixesAndEnds)
{
    const unsigned_case cases[] = {
        // Base chosen from the text.
        {"0x1f", 0, 31, 4},
        {"0X1F", 0, 31, 4},
        {"017", 0, 15, 3},
        {"09", 0, 0, 1},
        {"0x", 0, 0, 1},
        {"0xg", 0, 0, 1},
        {"0x1G", 0, 1, 3},
        {"", 0, 0, 0},
        {"42,", 0, 42, 2},
        {"0x10000000000000001", 0, 1, 19},
        {"0xffffffffffffffff", 0, UINT64_MAX, 18},
        // Decimal: no sign, no white space, wrapping overflow.
        {"12ab", 10, 12, 2},
        {"18446744073709551617", 10, 1, 20},
        {"-5", 10, 0, 0},
        {" 5", 10, 0, 0},
        {"0x10", 10, 0, 1},
        // Hexadecimal: the prefix goes even without a digit behind it.
        {"0x", 16, 0, 2},
        {"ff", 16, 255, 2},
        {"0xA", 16, 10, 3},
        {"0Xz", 16, 0, 2},
        // Octal and other radices.
        {"777", 8, 511, 3},
        {"8", 8, 0, 0},
        {"0x1", 8, 0, 1},
        {"101", 2, 5, 3},
        {"12", 2, 1, 1},
        {"zz", 36, 0, 0},
    };
    for (const unsigned_case &c : cases) {
        const char *end = nullptr;
        EXPECT_EQ(parse_unsigned(c.text, &end, c.base), c.value) << "'" << c.text << "' base " << c.base;
        EXPECT_EQ(end - c.text, static_cast<ptrdiff_t>(c.end_offset)) << "'" << c.text << "' base " << c.base;
    }
}

TEST(ParseUnsigned, EndMayBeOmitted)
{
    EXPECT_EQ(parse_unsigned("0x20", nullptr, 0), 32u);
    EXPECT_EQ(parse_signed("-7", nullptr, 10), -7);
}

TEST(ParseSigned, OnlyMinusIsASign)
{
    struct row {
        const char *text;
        int32_t base;
        int64_t value;
        size_t end_offset;
    };
    const row rows[] = {
        {"-10", 10, -10, 3},
        {"+10", 10, 0, 0},
        {"10", 10, 10, 2},
        {"-0x10", 0, -16, 5},
        {"-9223372036854775808", 10, INT64_MIN, 20},
        {"-18446744073709551615", 10, 1, 21},  // the negation wraps
    };
    for (const row &r : rows) {
        const char *end = nullptr;
        EXPECT_EQ(parse_signed(r.text, &end, r.base), r.value) << "'" << r.text << "'";
        EXPECT_EQ(end - r.text, static_cast<ptrdiff_t>(r.end_offset)) << "'" << r.text << "'";
    }
}

TEST(ParseListInteger, ResultTellsWhatFollows)
{
    struct row {
        const char *text;
        int32_t result;
        int32_t value;
        size_t cursor_offset;
    };
    const row rows[] = {
        {"12,3", 2, 12, 3},    // a comma is consumed
        {"12-15", 3, 12, 2},   // a range: the cursor stays on the '-'
        {"-4", 1, -4, 2},      // the end of the text
        {"0x1f;", 1, 31, 4},   // any other character, left in place
        {"010,", 2, 8, 4},     // automatic base
        {"", 0, 99, 0},        // nothing to read: value and cursor untouched
        {"x", 0, 99, 0},
        {"-", 0, 99, 0},
        {",5", 0, 99, 0},
        {"4294967297", 1, 1, 10},  // kept to 32 bits
    };
    for (const row &r : rows) {
        const char *cursor = r.text;
        int32_t value = 99;
        EXPECT_EQ(parse_list_integer(&cursor, &value), r.result) << "'" << r.text << "'";
        EXPECT_EQ(value, r.value) << "'" << r.text << "'";
        EXPECT_EQ(cursor - r.text, static_cast<ptrdiff_t>(r.cursor_offset)) << "'" << r.text << "'";
    }
}

TEST(ParseListInteger, NoTextAndNoValue)
{
    EXPECT_EQ(parse_list_integer(nullptr, nullptr), 0);
    const char *none = nullptr;
    EXPECT_EQ(parse_list_integer(&none, nullptr), 0);
    const char *text = "7,8";
    EXPECT_EQ(parse_list_integer(&text, nullptr), 2);
    EXPECT_STREQ(text, "8");
}

TEST(ParseIntegerList, StoresCountThenIntegers)
{
    struct row {
        const char *text;
        int32_t count;
        std::vector<int32_t> stored;  // element 0, then what follows it
        size_t stop_offset;
    };
    const std::vector<row> rows = {
        {"1,2,3", 8, {3, 1, 2, 3}, 5},
        {"1-4,9", 8, {5, 1, 2, 3, 4, 9}, 5},
        {"-2--1,0x10", 8, {3, -2, -1, 16}, 10},
        {"5,5-5", 8, {2, 5, 5}, 5},
        {"1,2,3,4", 3, {2, 1, 2}, 4},          // full: stops at the first integer not taken
        {"1-100", 4, {3, 1, 2, 3}, 5},          // a range fills what room there is
        {"1,2 rest", 8, {2, 1, 2}, 3},
        {"1,x", 8, {1, 1}, 2},
        {"3,5-2,7", 8, {1, 3}, 2},              // a reversed range ends the list before it
        {"3,5-", 8, {1, 3}, 2},                 // so does one without an end
        {"", 8, {0}, 0},
        {"1,2", 1, {0}, 0},                     // no room: nothing read
        {"1,2", -3, {0}, 0},
        {"1,2-4,3", 0, {5}, 7},                 // count 0 only counts
        {"-2147483648-2147483647", 0, {INT32_MAX}, 22},
    };
    for (const row &r : rows) {
        std::vector<int32_t> array(16, 77);
        const char *stop = parse_integer_list(r.text, r.count, array.data());
        EXPECT_EQ(stop - r.text, static_cast<ptrdiff_t>(r.stop_offset)) << "'" << r.text << "' count " << r.count;
        std::vector<int32_t> expected = r.stored;
        expected.resize(array.size(), 77);  // nothing written behind what was read
        EXPECT_EQ(array, expected) << "'" << r.text << "' count " << r.count;
    }
}

TEST(ParseSizeWithSuffix, PowersOfTwoAndSaturation)
{
    struct row {
        const char *text;
        uint64_t value;
        size_t end_offset;
    };
    const row rows[] = {
        {"4K", 4ull << 10, 2},
        {"4k", 4ull << 10, 2},
        {"3m", 3ull << 20, 2},
        {"0x10G", 16ull << 30, 5},
        {"2T", 2ull << 40, 2},
        {"1p", 1ull << 50, 2},
        {"15E", 15ull << 60, 3},
        {"16E", UINT64_MAX, 3},
        {"0x400000000000000P", UINT64_MAX, 18},
        {"0x3ffffffffffffK", 0x3ffffffffffffull << 10, 16},
        {"512", 512, 3},
        {"7x", 7, 1},
        {"K", 0, 0},  // no number: the suffix stays
        {"", 0, 0},
        {"0K", 0, 2},
    };
    for (const row &r : rows) {
        const char *end = nullptr;
        EXPECT_EQ(parse_size_with_suffix(r.text, &end), r.value) << "'" << r.text << "'";
        EXPECT_EQ(end - r.text, static_cast<ptrdiff_t>(r.end_offset)) << "'" << r.text << "'";
    }
    EXPECT_EQ(parse_size_with_suffix("2M", nullptr), 2ull << 20);
}

}  // namespace
