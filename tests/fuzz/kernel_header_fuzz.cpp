// Fuzzes the image builder's reading of a kernel: the code-region size from its PE section table
// and the memory image size from its AArch64 Image header, over arbitrary kernel bytes, as the
// builder takes them (the code size from the PE table, else one the user gave).
//
// A refusal (build_error) is an answer; any other exception escapes and is a finding, as is a
// read past the kernel. A size that is accepted must hold what the builder relies on: the
// memory image covers the file and the code region, and its size fits the size trailer.
#include <cstdint>
#include <optional>
#include <span>

#include "tests/fuzz/fuzz_check.h"
#include "tools/build_error.h"
#include "tools/kernel_code_size.h"
#include "tools/kernel_image_header.h"
#include "tools/payload_compressor.h"

namespace {

using fuzz::check;

// The smallest code size a user may give.
constexpr uint64_t user_code_size = mkimage::CODE_SIZE_GRANULE;

std::optional<uint64_t> code_size_from_pe(std::span<const uint8_t> kernel)
{
    try {
        return mkimage::read_code_size_from_pe(kernel);
    } catch (const mkimage::build_error &) {
        return std::nullopt;
    }
}

void check_memory_size(std::span<const uint8_t> kernel, uint64_t code_size)
{
    uint64_t memory_size = 0;
    try {
        memory_size = mkimage::memory_image_size(kernel, code_size);
        mkimage::check_code_size(code_size, memory_size);
    } catch (const mkimage::build_error &) {
        return;
    }
    check(memory_size >= kernel.size());
    check(code_size < memory_size);
    // Beyond the file only a stated image_size may reach, and the trailer must be able to hold it.
    check(memory_size == kernel.size() || memory_size <= mkimage::PAYLOAD_MAX_KERNEL_SIZE);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::span<const uint8_t> kernel(data, size);
    if (const std::optional<uint64_t> from_pe = code_size_from_pe(kernel)) {
        check(size >= 2 && data[0] == 'M' && data[1] == 'Z');
        check_memory_size(kernel, *from_pe);
    }
    check_memory_size(kernel, user_code_size);
    return 0;
}
