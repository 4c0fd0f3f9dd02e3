// The compiler may turn loops or aggregate copies into calls of these; byte loops suffice here.
#include <stddef.h>
#include <stdint.h>

extern "C" void *memset(void *dst, int value, size_t n)
{
    auto *d = static_cast<volatile uint8_t *>(dst);
    for (size_t i = 0; i < n; ++i)
        d[i] = static_cast<uint8_t>(value);
    return dst;
}

extern "C" void *memcpy(void *dst, const void *src, size_t n)
{
    auto *d = static_cast<volatile uint8_t *>(dst);
    const auto *s = static_cast<const uint8_t *>(src);
    for (size_t i = 0; i < n; ++i)
        d[i] = s[i];
    return dst;
}
