// What the image builder places beside the code: the payload and the kernel's code-region size.
#pragma once

#include <stdint.h>

struct zimg_header {
    char mz_magic[2];
    uint16_t reserved_2;
    char signature[4];
    uint32_t payload_offset;
    uint32_t payload_size;
    uint64_t reserved_16;
    char compression_name[32];
    uint32_t image_magic;
    uint32_t pe_header_offset;
};
static_assert(sizeof(zimg_header) == 64);

constexpr uint32_t ZIMG_IMAGE_MAGIC = 0x818223cd;
constexpr uint32_t ZIMG_PE_HEADER_OFFSET = 0x40;

// The frame lies in [payload_start, payload_end - 4); the 4 bytes behind it are the
// little-endian decompressed size.
struct payload_span {
    const uint8_t *frame;
    uint64_t frame_size;
    uint32_t decompressed_size;
};

payload_span carried_payload();
uint32_t carried_kernel_code_size();
