// Big-endian values as the device tree stores them, built byte by byte so the result is the
// same whatever the processor's own byte order.
#pragma once

#include <stdint.h>

struct be32_bytes {
    uint8_t bytes[4];
};

struct be64_bytes {
    uint8_t bytes[8];
};

constexpr be32_bytes to_be32(uint32_t value)
{
    return {{uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)}};
}

constexpr be64_bytes to_be64(uint64_t value)
{
    return {{uint8_t(value >> 56), uint8_t(value >> 48), uint8_t(value >> 40), uint8_t(value >> 32),
             uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)}};
}
