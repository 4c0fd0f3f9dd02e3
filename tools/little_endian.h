// Little-endian reads and writes on byte buffers, bounds-checked where the data comes from a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tools/build_error.h"

namespace mkimage {

template <typename T>
T read_le(std::span<const uint8_t> bytes, uint64_t offset) {
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) {
        throw build_error("truncated file: a " + std::to_string(sizeof(T)) + "-byte field at offset " +
                          std::to_string(offset) + " lies beyond its end");
    }
    T value = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
        value = static_cast<T>(value | (static_cast<T>(bytes[offset + i]) << (8 * i)));
    }
    return value;
}

// Writes into a buffer that the caller has already sized; the offsets are the builder's own.
template <typename T>
void write_le(std::vector<uint8_t> &bytes, uint64_t offset, T value) {
    for (size_t i = 0; i < sizeof(T); ++i) {
        bytes.at(offset + i) = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
    }
}

}  // namespace mkimage
