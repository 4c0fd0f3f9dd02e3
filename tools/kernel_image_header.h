// The header of a kernel in the AArch64 Image format: a branch at offset 0, the little-endian
// image_size at 16 and the magic "ARM\x64" at 0x38. image_size counts the bytes the kernel
// occupies in memory, its zero-initialised data included; the kernel clears that memory behind
// its file at start-up, so the payload must decompress to image_size for the allocation to
// cover it.
#pragma once

#include <cstdint>
#include <span>

namespace mkimage {

constexpr uint64_t IMAGE_HEADER_IMAGE_SIZE = 16;
constexpr uint64_t IMAGE_HEADER_MAGIC = 0x38;
constexpr uint32_t IMAGE_MAGIC = 0x644D5241;  // "ARM\x64"

// The size the payload must decompress to: image_size where the header states more than the
// file holds, else the file's size (also for a kernel too short for the header, without the
// magic, or with image_size 0, which old kernels leave unstated). Throws build_error for an
// image_size below the code region or beyond what the 32-bit size trailer can state.
uint64_t memory_image_size(std::span<const uint8_t> kernel, uint64_t code_size);

}  // namespace mkimage
