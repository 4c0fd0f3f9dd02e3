// The standard string routines, written as plain loops over unsigned bytes.
#include "firmware/string_routines.h"

// The image binds the C names of these routines to the functions below, so the compiler must
// never turn one of their loops back into a call of the C routine it implements.
#if defined(__clang__)
#define PLAIN_LOOPS __attribute__((no_builtin))
#else
#define PLAIN_LOOPS __attribute__((optimize("no-tree-loop-distribute-patterns")))
#endif

namespace runtime {

namespace {

inline unsigned char byte_at(const char *text, size_t index)
{
    return static_cast<unsigned char>(text[index]);
}

}  // namespace

PLAIN_LOOPS size_t strlen(const char *text)
{
    size_t length = 0;
    while (text[length] != '\0')
        ++length;
    return length;
}

PLAIN_LOOPS size_t strnlen(const char *text, size_t limit)
{
    size_t length = 0;
    while (length < limit && text[length] != '\0')
        ++length;
    return length;
}

PLAIN_LOOPS int strcmp(const char *a, const char *b)
{
    size_t i = 0;
    while (byte_at(a, i) != '\0' && byte_at(a, i) == byte_at(b, i))
        ++i;
    return byte_at(a, i) - byte_at(b, i);
}

PLAIN_LOOPS int strncmp(const char *a, const char *b, size_t limit)
{
    for (size_t i = 0; i < limit; ++i) {
        if (byte_at(a, i) != byte_at(b, i))
            return byte_at(a, i) - byte_at(b, i);
        if (byte_at(a, i) == '\0')
            break;
    }
    return 0;
}

// An empty needle is found at the start of the haystack.
PLAIN_LOOPS const char *strstr(const char *haystack, const char *needle)
{
    const size_t needle_length = strlen(needle);
    for (; *haystack != '\0' || needle_length == 0; ++haystack) {
        if (strncmp(haystack, needle, needle_length) == 0)
            return haystack;
    }
    return nullptr;
}

// The terminating NUL is part of the text: searching for 0 finds it.
PLAIN_LOOPS const char *strchr(const char *text, int c)
{
    const char wanted = static_cast<char>(c);
    for (;; ++text) {
        if (*text == wanted)
            return text;
        if (*text == '\0')
            return nullptr;
    }
}

PLAIN_LOOPS const char *strrchr(const char *text, int c)
{
    const char wanted = static_cast<char>(c);
    const char *last = nullptr;
    for (;; ++text) {
        if (*text == wanted)
            last = text;
        if (*text == '\0')
            return last;
    }
}

PLAIN_LOOPS int memcmp(const void *a, const void *b, size_t count)
{
    const unsigned char *left = static_cast<const unsigned char *>(a);
    const unsigned char *right = static_cast<const unsigned char *>(b);
    for (size_t i = 0; i < count; ++i) {
        if (left[i] != right[i])
            return left[i] - right[i];
    }
    return 0;
}

PLAIN_LOOPS const void *memchr(const void *buffer, int c, size_t count)
{
    const unsigned char *bytes = static_cast<const unsigned char *>(buffer);
    const unsigned char wanted = static_cast<unsigned char>(c);
    for (size_t i = 0; i < count; ++i) {
        if (bytes[i] == wanted)
            return bytes + i;
    }
    return nullptr;
}

}  // namespace runtime
