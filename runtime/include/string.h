/* The memory and string routines that the two carried libraries call, as the image
   provides them (runtime/c_bindings.cpp). Only what the libraries use is declared. */
#ifndef QUARN_RUNTIME_STRING_H
#define QUARN_RUNTIME_STRING_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void *memcpy(void *destination, const void *source, size_t count);
void *memmove(void *destination, const void *source, size_t count);
void *memset(void *buffer, int value, size_t count);
int memcmp(const void *a, const void *b, size_t count);
void *memchr(const void *buffer, int c, size_t count);

size_t strlen(const char *text);
size_t strnlen(const char *text, size_t limit);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t limit);
char *strchr(const char *text, int c);
char *strrchr(const char *text, int c);
char *strstr(const char *haystack, const char *needle);

#ifdef __cplusplus
}
#endif

#endif
