// Shared pieces of the image builder's tests: sample kernels, scratch directories, the fixture
// programs' tools, and a check of a built image file against the layout it must have.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "tools/elf_reader.h"
#include "tools/stub_linker.h"

namespace mkimage_test {

// Kernel-like bytes: a mix of repeated text and pseudo-random words, compressible but not trivially.
std::vector<uint8_t> sample_kernel(size_t size, uint32_t seed = 1);

// A kernel that starts with a PE header whose section table holds .text and then a section with
// the given characteristics at data_address.
std::vector<uint8_t> pe_kernel(size_t size, uint32_t data_address, uint32_t data_characteristics = 0xC0000040);

// A kernel in the AArch64 Image format: sample bytes with the magic at 0x38 and image_size at 16.
std::vector<uint8_t> image_format_kernel(size_t size, uint64_t image_size);

// A fresh directory, removed with its contents at the end of the test.
class scratch_dir {
public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;

    const std::filesystem::path &path() const { return path_; }
    std::string file(const std::string &name) const { return (path_ / name).string(); }
    std::vector<std::string> entries() const;  // names, sorted

private:
    std::filesystem::path path_;
};

void write_file(const std::string &path, std::span<const uint8_t> bytes);
std::vector<uint8_t> read_file(const std::string &path);

// The linker and linker script of the build, with the archives of one fixture program
// (got_unused, got_read, pointer_table, data_overflow).
mkimage::link_tools fixture_tools(const std::string &program);

// The same with the image's real archives, when the AArch64 build has made them.
bool real_archives_built();
mkimage::link_tools real_tools();

// A program of one executable section at address that holds the instruction words.
mkimage::elf_image program_with_code(uint64_t address, const std::vector<uint32_t> &code);

// Decompresses one zstd frame of unknown content size.
std::vector<uint8_t> decompress_frame(std::span<const uint8_t> frame, size_t capacity);

// Checks every header field and the section table of an image file, the payload that the header
// points to (its descriptors, its trailer, its contents) and the kernel_code_size behind it.
void expect_image_layout(const std::vector<uint8_t> &file, const std::vector<uint8_t> &kernel, uint32_t code_size);

}  // namespace mkimage_test
