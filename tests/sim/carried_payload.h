// The host's stand-in for what the image file carries beside the code: the payload (one zstd
// frame and the 32-bit decompressed-size trailer) and the kernel's code-region size. On the
// image these come from link-time symbols; here a test installs them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

// A payload as the image builder lays it out: one frame with a content checksum and no
// content-size field, then the little-endian size of kernel as the trailer.
std::vector<uint8_t> make_payload(const void *kernel, size_t size, int level = 3);

// What carried_payload() and carried_kernel_code_size() answer from now on. A copy of the
// bytes is kept; the last 4 are the trailer, the rest the frame.
void install_carried_payload(const std::vector<uint8_t> &payload, uint32_t code_size);

}  // namespace sim
