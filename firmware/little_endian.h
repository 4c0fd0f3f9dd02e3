// Little-endian fields at any byte offset, as event logs, events and the payload trailer hold them.
#pragma once

#include <stdint.h>

inline uint16_t read_le16(const uint8_t *at)
{
    return static_cast<uint16_t>(at[0] | at[1] << 8);
}

inline uint32_t read_le32(const uint8_t *at)
{
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
           static_cast<uint32_t>(at[3]) << 24;
}

inline uint64_t read_le64(const uint8_t *at)
{
    return static_cast<uint64_t>(read_le32(at)) | static_cast<uint64_t>(read_le32(at + 4)) << 32;
}
