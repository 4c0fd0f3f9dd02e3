// The standard string routines: results and the bytes they may read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firmware/string_routines.h"

namespace {

// Compares the project's own string routines with tables of expected results, written as literals
// rather than taken from the host's library. Search results are turned from pointers into offsets,
// with -1 for a null pointer, and comparison results are reduced by this helper to -1, 0 or 1,
// because their size carries no meaning.
int sign(int value)
{
    return (value > 0) - (value < 0);
}

// The limit caps only the bounded length: "abc" with limit 2 gives 3 and 2. In "a\0bc" both stop
// at the inner NUL, although the limit reaches past it.
TEST(StringRoutines, LengthsStopAtNulOrLimit)
{
    struct row {
        const char *text;
        size_t limit;
        size_t length;
        size_t bounded;
    };
    const row rows[] = {
        {"", 0, 0, 0},
        {"", 5, 0, 0},
        {"abc", 0, 3, 0},
        {"abc", 2, 3, 2},
        {"abc", 3, 3, 3},
        {"abc", 100, 3, 3},
        {"a\0bc", 4, 1, 1},
        {"\xff\x80", 9, 2, 2},
    };
    for (const row &r : rows) {
        EXPECT_EQ(runtime::strlen(r.text), r.length) << "'" << r.text << "'";
        EXPECT_EQ(runtime::strnlen(r.text, r.limit), r.bounded) << "'" << r.text << "' limit " << r.limit;
    }
}

// strnlen reads no byte at or behind the limit: a buffer without a NUL is safe to measure.
TEST(StringRoutines, StrnlenStaysInsideTheLimit)
{
    // Seven bytes and no terminator, so only the limit can end the count.
    std::vector<char> unterminated(7, 'x');
    EXPECT_EQ(runtime::strnlen(unterminated.data(), unterminated.size()), 7u);
}

// The comparisons order by unsigned bytes; callers only rely on the sign.
TEST(StringRoutines, ComparisonsOnUnsignedBytes)
{
    struct row {
        const char *a;
        const char *b;
        size_t limit;
        int whole;    // sign of strcmp
        int bounded;  // sign of strncmp
    };
    // A limit can hide a difference: "abc" and "abd" are equal over 2 bytes. The bytes 0x80 and
    // 0x7f show the unsigned order, since as signed values -128 would sort before 127.
    const row rows[] = {
        {"", "", 5, 0, 0},
        {"abc", "abc", 5, 0, 0},
        {"abc", "abd", 5, -1, -1},
        {"abc", "abd", 2, -1, 0},
        {"abd", "abc", 3, 1, 1},
        {"ab", "abc", 5, -1, -1},
        {"abc", "ab", 2, 1, 0},
        {"abc", "ab", 3, 1, 1},
        {"a\x80", "a\x7f", 5, 1, 1},
        {"\xff", "a", 1, 1, 1},
        {"x", "y", 0, -1, 0},
    };
    for (const row &r : rows) {
        EXPECT_EQ(sign(runtime::strcmp(r.a, r.b)), r.whole) << "'" << r.a << "' '" << r.b << "'";
        EXPECT_EQ(sign(runtime::strncmp(r.a, r.b, r.limit)), r.bounded)
            << "'" << r.a << "' '" << r.b << "' limit " << r.limit;
    }
}

TEST(StringRoutines, MemcmpComparesCountBytesPastNul)
{
    struct row {
        std::string a;
        std::string b;
        int result;
    };
    // The explicit length 3 keeps the bytes behind the inner NUL; a string built from the bare
    // literal would end at it, and the difference would be lost.
    const std::vector<row> rows = {
        {"", "", 0},
        {std::string("a\0b", 3), std::string("a\0c", 3), -1},
        {std::string("a\0c", 3), std::string("a\0b", 3), 1},
        {"\x80", "\x7f", 1},
        {"same", "same", 0},
    };
    for (const row &r : rows)
        EXPECT_EQ(sign(runtime::memcmp(r.a.data(), r.b.data(), r.a.size())), r.result);
    // Only count bytes are read.
    EXPECT_EQ(runtime::memcmp("abX", "abY", 2), 0);
}

TEST(StringRoutines, Strstr)
{
    struct row {
        const char *haystack;
        const char *needle;
        int offset;  // -1: not found
    };
    // An empty needle matches at offset 0, even in an empty text. In "aab" the search for "ab"
    // must start again at the second byte after a partial match, and "xdtb" ends before the
    // needle's last character.
    const row rows[] = {
        {"", "", 0},
        {"abc", "", 0},
        {"", "a", -1},
        {"nokaslr dtb=x", "dtb=", 8},
        {"aab", "ab", 1},
        {"abab", "bab", 1},
        {"ab", "abc", -1},
        {"abc", "c", 2},
        {"xdtb", "dtb=", -1},
    };
    for (const row &r : rows) {
        const char *found = runtime::strstr(r.haystack, r.needle);
        EXPECT_EQ(found ? found - r.haystack : -1, r.offset) << "'" << r.haystack << "' '" << r.needle << "'";
    }
}

// The character is cut to its low 8 bits before comparing, so 0x1e9 finds the byte 0xe9. Searching
// for NUL gives the terminator's offset from both routines, which is 3 for "abc".
TEST(StringRoutines, StrchrAndStrrchr)
{
    struct row {
        const char *text;
        int c;
        int first;  // -1: not found
        int last;
    };
    const row rows[] = {
        {"a,b,c", ',', 1, 3},
        {"abc", 'z', -1, -1},
        {"abc", '\0', 3, 3},  // the terminator is part of the text
        {"", '\0', 0, 0},
        {"", 'a', -1, -1},
        {"\xe9x\xe9", 0xe9, 0, 2},
        {"a\xe9", 0x1e9, 1, 1},  // c counts as a char
    };
    for (const row &r : rows) {
        const char *first = runtime::strchr(r.text, r.c);
        const char *last = runtime::strrchr(r.text, r.c);
        EXPECT_EQ(first ? first - r.text : -1, r.first) << "'" << r.text << "' " << r.c;
        EXPECT_EQ(last ? last - r.text : -1, r.last) << "'" << r.text << "' " << r.c;
    }
}

TEST(StringRoutines, Memchr)
{
    // An array with no terminator and a NUL inside: the search must pass over the NUL and be
    // bounded by the count alone.
    const char bytes[] = {'a', '\0', 'b', '\xff', 'b'};
    struct row {
        int c;
        size_t count;
        int offset;  // -1: not found
    };
    // Both 0xff and -1 name the same byte, at offset 3. With count 2 the 'b' at offset 2 is out of
    // reach, and count 0 finds nothing even though the first byte matches.
    const row rows[] = {
        {'b', 5, 2}, {'\0', 5, 1}, {0xff, 5, 3}, {-1, 5, 3}, {'b', 2, -1}, {'a', 0, -1}, {'z', 5, -1},
    };
    for (const row &r : rows) {
        const void *found = runtime::memchr(bytes, r.c, r.count);
        EXPECT_EQ(found ? static_cast<const char *>(found) - bytes : -1, r.offset) << r.c << " in " << r.count;
    }
}

}  // namespace
