// Fuzzes the formatter with any format text, any buffer size and arguments it may read.
//
// Input: one byte for the buffer size, one that picks the arguments, then the format. Every
// argument is a pointer into one text that reads as 8-bit and as UTF-16 text alike, so whatever a
// directive takes (an integer gets the pointer's bits, "%s" and "%ls" a terminated text), the
// call is well defined as long as the format takes no more arguments than are passed.
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "firmware/format.h"

namespace {

constexpr int argument_count = 16;
// Each directive takes at most three arguments: a '*' width, a '*' precision and the value.
constexpr int max_directives = argument_count / 3;

// Terminated both as bytes and as UTF-16 units; holds ASCII, two- and three-byte characters,
// a surrogate pair and lone surrogates.
alignas(8) const char16_t arguments_text[] = u"a%s\u00e9\u20ac\U0001F600\xD800x\xDC00 z9";

const void *argument(unsigned pick, int i)
{
    const size_t units = sizeof(arguments_text) / sizeof(char16_t) - 1;
    return arguments_text + (pick + 5u * static_cast<unsigned>(i)) % units;
}

int32_t format_with(char *buffer, uint64_t size, const char *format, unsigned pick, ...)
{
    va_list arguments;
    va_start(arguments, pick);
    const int32_t length = format_text_va(buffer, size, format, arguments);
    va_end(arguments);
    return length;
}

int32_t format_all(char *buffer, uint64_t size, const char *format, unsigned pick)
{
    return format_with(buffer, size, format, pick, argument(pick, 0), argument(pick, 1), argument(pick, 2),
                       argument(pick, 3), argument(pick, 4), argument(pick, 5), argument(pick, 6), argument(pick, 7),
                       argument(pick, 8), argument(pick, 9), argument(pick, 10), argument(pick, 11),
                       argument(pick, 12), argument(pick, 13), argument(pick, 14), argument(pick, 15));
}

// The buffer must hold a terminator within its size.
void expect_terminated(const char *buffer, uint64_t size)
{
    if (size > 0 && !memchr(buffer, 0, size))
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const uint64_t buffer_size = data[0];
    const unsigned pick = data[1];
    std::vector<char> format(data + 2, data + size);
    format.push_back(0);
    int directives = 0;
    for (char c : format)
        directives += c == '%';
    if (directives > max_directives)
        return -1;

    // Exactly sized buffers, so that a store past the size is caught.
    constexpr uint64_t large = 4096;
    std::vector<char> whole(large);
    const int32_t full = format_all(whole.data(), large, format.data(), pick);
    expect_terminated(whole.data(), large);

    std::unique_ptr<char[]> small(new char[buffer_size]);
    const int32_t counted = format_all(small.get(), buffer_size, format.data(), pick);
    expect_terminated(small.get(), buffer_size);

    // The result counts the whole output, whatever the buffer could hold.
    if (counted != full)
        abort();
    return 0;
}
