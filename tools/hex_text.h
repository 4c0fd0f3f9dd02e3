// Hexadecimal numbers in messages.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace mkimage {

// "0x" and at least min_digits lowercase digits.
inline std::string hex(uint64_t value, int min_digits = 1) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*llx", min_digits, static_cast<unsigned long long>(value));
    return text;
}

}  // namespace mkimage
