// Where the image finds what the image builder placed beside the code: the payload between
// payload_start and payload_end (the zstd frame, then the 4-byte little-endian size
// trailer) and the kernel's code-region size. The symbols are hidden, so the compiler
// reaches them PC-relative and the image needs no relocation wherever it is loaded.
#include "boot/image_layout.h"
#include "firmware/little_endian.h"

#include <stdint.h>

extern "C" {
__attribute__((visibility("hidden"))) extern const uint8_t payload_start[];
__attribute__((visibility("hidden"))) extern const uint8_t payload_end[];
__attribute__((visibility("hidden"))) extern const uint32_t kernel_code_size;
}

namespace {

constexpr uint64_t TRAILER_SIZE = 4;

}  // namespace

payload_span carried_payload()
{
    // The two symbols bound one object, which the compiler cannot know: measure by address.
    uint64_t span = reinterpret_cast<uintptr_t>(payload_end) - reinterpret_cast<uintptr_t>(payload_start);
    uint64_t frame_size = span - TRAILER_SIZE;
    return {payload_start, frame_size, read_le32(payload_start + frame_size)};
}

uint32_t carried_kernel_code_size() { return kernel_code_size; }
