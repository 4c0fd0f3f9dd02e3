/* Allocation as the carried libraries declare it. The image has no heap: these are
   stand-ins that never give memory (runtime/no_heap.cpp); the image uses only contexts
   placed in memory it allocated from the firmware. */
#ifndef QUARN_RUNTIME_STDLIB_H
#define QUARN_RUNTIME_STDLIB_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void *malloc(size_t size);
void *calloc(size_t count, size_t size);
void free(void *pointer);

#ifdef __cplusplus
}
#endif

#endif
