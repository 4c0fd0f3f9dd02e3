// Helpers of the file-loading and initial RAM disk tests: device-path bytes, load options as raw
// UTF-16 and distinct file contents.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "uefi/device_path.h"

namespace file_test {

using bytes = std::vector<uint8_t>;

inline bytes operator+(bytes a, const bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// UTF-16LE units without a terminator.
inline bytes units(const std::u16string &text)
{
    bytes out(text.size() * 2);
    std::memcpy(out.data(), text.data(), out.size());
    return out;
}

inline bytes node(uint8_t type, uint8_t subtype, const bytes &data)
{
    auto length = static_cast<uint16_t>(4 + data.size());
    return bytes{type, subtype, uint8_t(length), uint8_t(length >> 8)} + data;
}

inline bytes end_node() { return node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {}); }

// A file-path node whose PathName is the name and its NUL.
inline bytes file_path_node(const std::u16string &name)
{
    return node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, units(name) + bytes{0, 0});
}

// The nodes of a volume on its own PCI device, without the end node.
inline bytes volume_nodes(uint8_t device) { return node(0x01, 0x01, {0x00, device}); }

// Bytes that differ from those of every other seed at most offsets.
inline bytes content(size_t size, uint8_t seed)
{
    bytes out(size);
    for (size_t i = 0; i < size; i++)
        out[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return out;
}

}  // namespace file_test
