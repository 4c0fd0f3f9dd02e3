/*
 * Chooses the kernel's size in memory from its Image header when that states one, and from the
 * file's length otherwise, so that the result is never smaller than the file.
 */
#include "tools/kernel_image_header.h"

#include <algorithm>
#include <optional>
#include <string>

#include "tools/build_error.h"
#include "tools/hex_text.h"
#include "tools/little_endian.h"
#include "tools/payload_compressor.h"

namespace mkimage {
namespace {

// The header's image_size; none when there is no header or it states no size.
std::optional<uint64_t> read_image_size(std::span<const uint8_t> kernel) {
    // The magic is the last field read, so a kernel of at least 0x3C bytes also covers image_size
    // at 16 to 23.
    if (kernel.size() < IMAGE_HEADER_MAGIC + 4 || read_le<uint32_t>(kernel, IMAGE_HEADER_MAGIC) != IMAGE_MAGIC) {
        return std::nullopt;
    }
    const uint64_t image_size = read_le<uint64_t>(kernel, IMAGE_HEADER_IMAGE_SIZE);
    if (image_size == 0) {
        return std::nullopt;
    }
    return image_size;
}

}  // namespace

uint64_t memory_image_size(std::span<const uint8_t> kernel, uint64_t code_size) {
    const auto image_size = read_image_size(kernel);
    if (!image_size) {
        return kernel.size();
    }
    const std::string name = "the kernel's image_size " + hex(*image_size);
    if (*image_size < code_size) {
        throw build_error(name + " is below its code-region size " + hex(code_size));
    }
    check_kernel_size(*image_size, name);
    // A file of 0x900000 bytes with image_size 0xA00000 gives 0xA00000; with image_size 0x800000
    // it gives 0x900000.
    return std::max<uint64_t>(*image_size, kernel.size());
}

}  // namespace mkimage
