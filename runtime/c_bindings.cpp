// The C names under which the carried libraries (and code the compiler generates) reach
// memory copy and fill and the string routines. Copy and fill go to fw_memmove and fw_memset,
// so they follow the firmware's CopyMem and SetMem while boot services last; the string
// routines are the project's own.
#include <string.h>

#include "firmware/memory.h"
#include "firmware/string_routines.h"

extern "C" {

void *memcpy(void *destination, const void *source, size_t count)
{
    // One routine serves disjoint and overlapping copies alike.
    return fw_memmove(destination, source, count);
}

void *memmove(void *destination, const void *source, size_t count)
{
    return fw_memmove(destination, source, count);
}

void *memset(void *buffer, int value, size_t count) { return fw_memset(buffer, value, count); }

int memcmp(const void *a, const void *b, size_t count) { return runtime::memcmp(a, b, count); }

void *memchr(const void *buffer, int c, size_t count)
{
    return const_cast<void *>(runtime::memchr(buffer, c, count));
}

size_t strlen(const char *text) { return runtime::strlen(text); }

size_t strnlen(const char *text, size_t limit) { return runtime::strnlen(text, limit); }

int strcmp(const char *a, const char *b) { return runtime::strcmp(a, b); }

int strncmp(const char *a, const char *b, size_t limit) { return runtime::strncmp(a, b, limit); }

char *strchr(const char *text, int c) { return const_cast<char *>(runtime::strchr(text, c)); }

char *strrchr(const char *text, int c) { return const_cast<char *>(runtime::strrchr(text, c)); }

char *strstr(const char *haystack, const char *needle)
{
    return const_cast<char *>(runtime::strstr(haystack, needle));
}

}  // extern "C"
