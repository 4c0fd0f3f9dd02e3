// The image has no heap. The decoder library's allocating entry points reach these
// stand-ins, which give no memory, so such a call fails cleanly; the image itself only
// uses a decompression context placed in pages it allocated from the firmware.
#include <stdlib.h>

extern "C" {

void *malloc(size_t size)
{
    (void)size;
    return nullptr;
}

void *calloc(size_t count, size_t size)
{
    (void)count;
    (void)size;
    return nullptr;
}

void free(void *pointer) { (void)pointer; }

}  // extern "C"
