/*
 * Finds where the kernel's code region ends by walking its PE section table, and validates a code
 * size whatever its origin. The reader tells a kernel without a PE header, which gives nullopt,
 * from one whose table is cut short or has no data section, which throws.
 */
#include "tools/kernel_code_size.h"

#include <string>

#include "tools/build_error.h"
#include "tools/hex_text.h"
#include "tools/little_endian.h"

namespace mkimage {
namespace {

constexpr uint64_t DOS_PE_OFFSET_FIELD = 0x3C;
constexpr uint64_t COFF_HEADER_SIZE = 20;
constexpr uint64_t SECTION_HEADER_SIZE = 40;
constexpr uint32_t SCN_CNT_INITIALIZED_DATA = 0x00000040;
constexpr uint32_t SCN_MEM_WRITE = 0x80000000;

bool starts_with_pe_header(std::span<const uint8_t> kernel, uint64_t &pe_offset) {
    if (kernel.size() < DOS_PE_OFFSET_FIELD + 4 || kernel[0] != 'M' || kernel[1] != 'Z') {
        return false;
    }
    // The 32-bit field is widened to 64 bits, so adding 4 below cannot wrap.
    pe_offset = read_le<uint32_t>(kernel, DOS_PE_OFFSET_FIELD);
    return pe_offset + 4 <= kernel.size() && read_le<uint32_t>(kernel, pe_offset) == 0x00004550;  // "PE\0\0"
}

}  // namespace

std::optional<uint64_t> read_code_size_from_pe(std::span<const uint8_t> kernel) {
    uint64_t pe_offset = 0;
    if (!starts_with_pe_header(kernel, pe_offset)) {
        return std::nullopt;
    }
    try {
        const uint64_t coff = pe_offset + 4;
        const uint16_t section_count = read_le<uint16_t>(kernel, coff + 2);
        const uint16_t optional_header_size = read_le<uint16_t>(kernel, coff + 16);
        const uint64_t table = coff + COFF_HEADER_SIZE + optional_header_size;
        for (uint16_t i = 0; i < section_count; ++i) {
            const uint64_t entry = table + i * SECTION_HEADER_SIZE;
            const uint32_t characteristics = read_le<uint32_t>(kernel, entry + 36);
            // The first section that is initialized data or writable ends the code region, so its
            // virtual address is the size. If code starts at 0x10000 and that section at
            // 0x1200000, the result is 0x1200000.
            if (characteristics & (SCN_CNT_INITIALIZED_DATA | SCN_MEM_WRITE)) {
                return read_le<uint32_t>(kernel, entry + 12);
            }
        }
    } catch (const build_error &) {
        throw build_error("the kernel's PE section table is truncated; give --code-size");
    }
    throw build_error("the kernel's PE section table has no data section; give --code-size");
}

void check_code_size(uint64_t code_size, uint64_t kernel_size, const std::string &origin) {
    const char *problem = nullptr;
    // Zero is tested first because it would pass the multiple test that follows. A size equal to
    // the kernel's is refused too.
    if (code_size == 0) {
        problem = "is zero";
    } else if (code_size % CODE_SIZE_GRANULE != 0) {
        problem = "is not a multiple of 64 KiB";
    } else if (code_size >= kernel_size) {
        problem = "is not below the kernel's size";
    } else {
        return;
    }
    throw build_error("code-region size " + hex(code_size) + origin + " " + problem + " (kernel size " +
                      hex(kernel_size) + ")");
}

}  // namespace mkimage
