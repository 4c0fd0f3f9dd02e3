// The standard string routines, for the product on both builds and, through the C-library
// bindings of the image, for the two libraries it carries.
#pragma once

#include <stddef.h>

namespace runtime {

size_t strlen(const char *text);
size_t strnlen(const char *text, size_t limit);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t limit);
const char *strstr(const char *haystack, const char *needle);
const char *strchr(const char *text, int c);
const char *strrchr(const char *text, int c);
int memcmp(const void *a, const void *b, size_t count);
const void *memchr(const void *buffer, int c, size_t count);

}  // namespace runtime
