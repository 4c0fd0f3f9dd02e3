/*
 * Feeds small hand-built kernels to read_code_size_from_pe and plain numbers to check_code_size.
 * The reader has three outcomes that the tests keep apart: a size when the PE section table has a
 * data section, nullopt when there is no PE header to read, and a build_error when the table is
 * there but gives no answer. The check then sets the range for a code size, whichever way it was
 * obtained.
 */
#include "tools/kernel_code_size.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/build_error.h"
#include "tools/little_endian.h"
#include "tools_test_support.h"

namespace {

using mkimage::build_error;
using mkimage::read_code_size_from_pe;
using testing::HasSubstr;

// The flag values separate the two marks: 0x40 is initialised data and 0x80000000 is writable. The
// first value carries both, the second only the former, the third only the latter.
TEST(kernel_code_size, read_from_the_first_data_section_of_the_pe_table) {
    // Initialised data or writable: either marks where the kernel's data begins.
    for (uint32_t characteristics : {0xC0000040u, 0x40000040u, 0x80000000u}) {
        SCOPED_TRACE(characteristics);
        EXPECT_EQ(read_code_size_from_pe(mkimage_test::pe_kernel(0x80000, 0x30000, characteristics)), 0x30000u);
    }
}

TEST(kernel_code_size, none_without_a_pe_header) {
    auto mz_without_pe = mkimage_test::sample_kernel(0x1000);
    mz_without_pe[0] = 'M';
    mz_without_pe[1] = 'Z';
    // Offset 0x3C holds the file offset of the PE header. 0x80 lies inside the kernel, so the
    // answer depends on the signature looked for there; the bare two-byte MZ below ends before
    // this field.
    mkimage::write_le<uint32_t>(mz_without_pe, 0x3C, 0x80);
    const std::vector<uint8_t> cases[] = {mkimage_test::sample_kernel(0x1000), mz_without_pe, {'M', 'Z'}};
    for (const auto &kernel : cases) {
        EXPECT_EQ(read_code_size_from_pe(kernel), std::nullopt);
    }
}

TEST(kernel_code_size, refuses_a_pe_table_without_data_section_or_cut_short) {
    auto code_only = mkimage_test::pe_kernel(0x1000, 0x30000, 0x60000020);
    auto cut_short = mkimage_test::pe_kernel(0x1000, 0x30000);
    mkimage::write_le<uint16_t>(cut_short, 0x46, 200);  // NumberOfSections beyond the file
    // Section headers are 40 bytes with the flags at offset 36, so this is the second entry. Left
    // as data, it could end the search before the missing entries matter: 200 headers need 8000
    // bytes from 0xF8, beyond the 0x1000-byte file.
    mkimage::write_le<uint32_t>(cut_short, 0xF8 + 40 + 36, 0x60000020);  // the second section is code too
    const struct {
        const char *name;
        std::vector<uint8_t> kernel;
        const char *message;
    } cases[] = {
        {"code only", code_only, "no data section"},
        {"cut short", cut_short, "truncated"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            read_code_size_from_pe(c.kernel);
            ADD_FAILURE() << "accepted";
        } catch (const build_error &error) {
            EXPECT_THAT(error.what(), HasSubstr(c.message));
        }
    }
}

TEST(kernel_code_size, must_be_a_non_zero_multiple_of_64_kib_below_the_kernel_size) {
    // Four units of 64 KiB. 0x40000 is therefore a proper multiple and fails on the upper bound
    // alone, while 0x18000 is one and a half units.
    const uint64_t kernel_size = 0x40000;
    const struct {
        uint64_t code_size;
        const char *message;  // null: accepted
    } cases[] = {
        {0x10000, nullptr},
        {0x30000, nullptr},
        {0, "is zero"},
        {0x18000, "is not a multiple of 64 KiB"},
        {0x10001, "is not a multiple of 64 KiB"},
        {0x40000, "is not below the kernel's size"},
        {0x50000, "is not below the kernel's size"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code_size);
        if (!c.message) {
            EXPECT_NO_THROW(mkimage::check_code_size(c.code_size, kernel_size));
            continue;
        }
        try {
            mkimage::check_code_size(c.code_size, kernel_size, " (given)");
            ADD_FAILURE() << "accepted";
        } catch (const build_error &error) {
            EXPECT_THAT(error.what(), HasSubstr(c.message));
            EXPECT_THAT(error.what(), HasSubstr(" (given) "));
        }
    }
}

}  // namespace
