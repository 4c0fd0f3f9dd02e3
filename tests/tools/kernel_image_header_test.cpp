/*
 * Checks how memory_image_size chooses between the image_size field of an arm64 Image header and
 * the length of the file. With the magic present the larger of the two wins, and without it the
 * file length stands. A stated size below the code region, or too large for a 32-bit trailer, ends
 * in a build_error.
 */
#include "tools/kernel_image_header.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/build_error.h"
#include "tools_test_support.h"

namespace {

using mkimage_test::image_format_kernel;
using testing::HasSubstr;

TEST(kernel_image_header, gives_the_size_the_payload_decompresses_to) {
    std::vector<uint8_t> no_magic = image_format_kernel(0x30000, 0x50000);
    // One flipped bit in the magic at 0x38 makes the 0x50000 in the header meaningless, so the
    // file's 0x30000 is expected.
    no_magic[0x38] ^= 1;
    std::vector<uint8_t> too_short = image_format_kernel(0x30000, 0x50000);
    // The four magic bytes end at 0x3C, so this file is one byte short of holding them.
    too_short.resize(0x3B);
    const struct {
        const char *name;
        std::vector<uint8_t> kernel;
        uint64_t memory_size;
    } cases[] = {
        {"image_size beyond the file", image_format_kernel(0x30000, 0x50000), 0x50000},
        {"image_size of the largest trailer", image_format_kernel(0x30000, 0xFFFFFFFF), 0xFFFFFFFF},
        {"image_size equal to the file", image_format_kernel(0x30000, 0x30000), 0x30000},
        {"image_size within the file", image_format_kernel(0x30000, 0x20000), 0x30000},
        {"image_size zero: not stated", image_format_kernel(0x30000, 0), 0x30000},
        {"no magic", no_magic, 0x30000},
        {"too short for the magic", too_short, 0x3B},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mkimage::memory_image_size(c.kernel, 0x10000), c.memory_size);
    }
}

TEST(kernel_image_header, refuses_an_image_size_below_the_code_region_or_beyond_the_trailer) {
    const struct {
        // 0x100000000 is one more than 0xFFFFFFFF, the largest size accepted above.
        uint64_t image_size;
        const char *message;
    } cases[] = {
        {0x18000, "the kernel's image_size 0x18000 is below its code-region size 0x20000"},
        {0x100000000, "the kernel's image_size 0x100000000 is 4294967296 bytes; the payload's 32-bit size trailer"},
        {~uint64_t{0}, "the kernel's image_size 0xffffffffffffffff is"},
    };
    for (const auto &c : cases) {
        try {
            (void)mkimage::memory_image_size(image_format_kernel(0x30000, c.image_size), 0x20000);
            ADD_FAILURE() << "accepted image_size " << c.image_size;
        } catch (const mkimage::build_error &error) {
            EXPECT_THAT(error.what(), HasSubstr(c.message));
        }
    }
}

}  // namespace
