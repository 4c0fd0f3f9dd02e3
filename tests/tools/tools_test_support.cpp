/*
 * Makes the inputs for the image builder's tests and checks the image files that come out. The
 * kernels all start as the reproducible bytes of sample_kernel, over which the PE and Image
 * variants write their header fields. expect_image_layout goes the other way: it reads fields at
 * fixed offsets, follows the header to the payload, and has decompress_frame unpack it for
 * comparison with the kernel that went in. The functions share no mutable state; a scratch_dir
 * owns its directory on disk, and the tool paths come from QUARN_TEST_ macros set by the build.
 */
#include "tools_test_support.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "tools/little_endian.h"

namespace mkimage_test {

using mkimage::read_le;

// The same size and seed give the same bytes on each run, so a failure can be repeated. A size of
// zero gives an empty vector.
std::vector<uint8_t> sample_kernel(size_t size, uint32_t seed) {
    static const char text[] = "EFI stub: kernel image sample with some repeated phrases; ";
    std::vector<uint8_t> kernel(size);
    uint32_t state = seed;
    for (size_t at = 0; at < size;) {
        // A linear congruential step modulo 2^32. From seed 1 the first state is 0x3C88596C, whose
        // top bit is clear, so the kernel starts with the bytes 6C 59 88 3C.
        state = state * 1664525 + 1013904223;
        // The top bit makes the choice because the low bits of such a generator are poor: with an
        // odd multiplier and an odd increment the lowest one just alternates.
        if (state >> 31) {
            // The -1 leaves out the terminating zero. Both inner loops test the size again, so the
            // last piece is cut off to fit.
            for (size_t i = 0; i < sizeof text - 1 && at < size; ++i) {
                kernel[at++] = static_cast<uint8_t>(text[i]);
            }
        } else {
            for (int i = 0; i < 4 && at < size; ++i) {
                kernel[at++] = static_cast<uint8_t>(state >> (8 * i));
            }
        }
    }
    return kernel;
}

// The size must be at least 0x148, where the second section header ends, because the direct
// indexing and the memcpy calls do not check bounds.
std::vector<uint8_t> pe_kernel(size_t size, uint32_t data_address, uint32_t data_characteristics) {
    std::vector<uint8_t> kernel = sample_kernel(size);
    // The headers take the first 4 KiB (or the whole of a smaller kernel), zero but for their fields.
    std::fill(kernel.begin(), kernel.begin() + static_cast<ptrdiff_t>(std::min<size_t>(size, 0x1000)), 0);
    const uint32_t pe = 0x40;
    kernel[0] = 'M';
    kernel[1] = 'Z';
    // The word at 0x3C of the DOS header tells a reader where the PE signature lies.
    mkimage::write_le<uint32_t>(kernel, 0x3C, pe);
    std::memcpy(&kernel[pe], "PE\0\0", 4);
    mkimage::write_le<uint16_t>(kernel, pe + 4, 0xAA64);
    mkimage::write_le<uint16_t>(kernel, pe + 6, 2);       // NumberOfSections
    mkimage::write_le<uint16_t>(kernel, pe + 20, 0xA0);   // SizeOfOptionalHeader
    // The section table follows the 4-byte signature, the 20-byte COFF header and the optional
    // header: 0x40 + 24 + 0xA0 = 0xF8. The second entry is 40 bytes on, at 0x120.
    const uint32_t table = pe + 24 + 0xA0;
    // Five bytes of an eight-byte name field; the other three are zero from the fill above, which
    // is the padding the format asks for.
    std::memcpy(&kernel[table], ".text", 5);
    mkimage::write_le<uint32_t>(kernel, table + 12, 0x10000);
    mkimage::write_le<uint32_t>(kernel, table + 36, 0x60000020);
    std::memcpy(&kernel[table + 40], ".data", 5);
    // Offset 12 of an entry is its VirtualAddress and offset 36 its Characteristics, the two
    // fields that callers vary for the second section.
    mkimage::write_le<uint32_t>(kernel, table + 40 + 12, data_address);
    mkimage::write_le<uint32_t>(kernel, table + 40 + 36, data_characteristics);
    return kernel;
}

// Only these two fields are set, the rest of the header stays sample bytes. image_size is not
// compared with size, so a test can state a larger one to call for padding. The kernel needs at
// least 0x3C bytes to hold the magic.
std::vector<uint8_t> image_format_kernel(size_t size, uint64_t image_size) {
    std::vector<uint8_t> kernel = sample_kernel(size);
    mkimage::write_le<uint64_t>(kernel, 16, image_size);
    mkimage::write_le<uint32_t>(kernel, 0x38, 0x644D5241);
    return kernel;
}

scratch_dir::scratch_dir() {
    std::string name = (std::filesystem::temp_directory_path() / "quarn-tools-test.XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's own buffer, and name
    // holds the real path only afterwards.
    if (!mkdtemp(name.data())) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = name;
}

scratch_dir::~scratch_dir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> scratch_dir::entries() const {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(path_)) {
        names.push_back(entry.path().filename().string());
    }
    // A directory iterator promises no order, so sorting is what lets a test compare against a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

void write_file(const std::string &path, std::span<const uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A file that could not be opened is caught here too, since the stream is then already in its
    // failed state.
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

// A file that cannot be opened reads as empty instead of throwing; expect_image_layout then stops
// at its size check.
std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

mkimage::link_tools fixture_tools(const std::string &program) {
    return {QUARN_TEST_LLD, std::string(QUARN_TEST_FIXTURE_DIR) + "/" + program, QUARN_TEST_LINKER_SCRIPT};
}

// All three archives must exist, so a partly finished build counts as not built.
bool real_archives_built() {
    for (const char *archive : {"libquarn_image.a", "libzstd_decoder.a", "libfdt.a"}) {
        if (!std::filesystem::exists(std::filesystem::path(QUARN_TEST_IMAGE_DIR) / archive)) {
            return false;
        }
    }
    return true;
}

mkimage::link_tools real_tools() {
    return {QUARN_TEST_LLD, QUARN_TEST_IMAGE_DIR, QUARN_TEST_LINKER_SCRIPT};
}

// Each instruction takes four bytes, stored little-endian: three words give a section of size 12
// with word 2 at offset 8.
mkimage::elf_image program_with_code(uint64_t address, const std::vector<uint32_t> &code) {
    mkimage::elf_image elf;
    mkimage::elf_section text{".text", mkimage::SHT_PROGBITS, mkimage::SHF_ALLOC | mkimage::SHF_EXECINSTR, address,
                              code.size() * 4, std::vector<uint8_t>(code.size() * 4)};
    for (size_t i = 0; i < code.size(); ++i) {
        mkimage::write_le<uint32_t>(text.data, i * 4, code[i]);
    }
    elf.sections.push_back(text);
    return elf;
}

std::vector<uint8_t> decompress_frame(std::span<const uint8_t> frame, size_t capacity) {
    // The spare byte exposes a frame that holds too much. With a capacity of 0x20000, a frame of
    // 0x20001 bytes still decompresses but yields a vector longer than expected, and a larger one
    // is reported as an error.
    std::vector<uint8_t> out(capacity + 1);
    const size_t size = ZSTD_decompress(out.data(), out.size(), frame.data(), frame.size());
    if (ZSTD_isError(size)) {
        ADD_FAILURE() << "the frame does not decompress: " << ZSTD_getErrorName(size);
        return {};
    }
    out.resize(size);
    return out;
}

// The EXPECT checks carry on so that one run shows every wrong field; the ASSERT checks stop where
// later reads would depend on them. They return from this function only, not from the calling
// test.
void expect_image_layout(const std::vector<uint8_t> &file, const std::vector<uint8_t> &kernel, uint32_t code_size) {
    const auto u16 = [&](uint64_t at) { return read_le<uint16_t>(file, at); };
    const auto u32 = [&](uint64_t at) { return read_le<uint32_t>(file, at); };
    const auto u64 = [&](uint64_t at) { return read_le<uint64_t>(file, at); };
    const auto text = [&](uint64_t at, size_t size) { return std::string(file.begin() + at, file.begin() + at + size); };
    // One page of headers and the 0x200 file bytes of .data are the least a file can have, and
    // this keeps the fixed-offset header reads below in range.
    ASSERT_GE(file.size(), 0x1000u + 0x200u);

    // zimg header.
    EXPECT_EQ(text(0x00, 2), "MZ");
    EXPECT_EQ(u16(0x02), 0);
    EXPECT_EQ(text(0x04, 4), "zimg");
    const uint32_t payload_offset = u32(0x08);
    const uint32_t payload_size = u32(0x0C);
    EXPECT_EQ(u64(0x10), 0u);
    EXPECT_EQ(text(0x18, 32), std::string("zstd") + std::string(28, '\0'));
    EXPECT_EQ(u32(0x38), 0x818223cdu);
    EXPECT_EQ(u32(0x3C), 0x40u);

    // PE signature and COFF header.
    EXPECT_EQ(text(0x40, 4), std::string("PE\0\0", 4));
    EXPECT_EQ(u16(0x44), 0xAA64);
    EXPECT_EQ(u16(0x46), 2);
    EXPECT_EQ(u32(0x48), 0u);  // TimeDateStamp
    EXPECT_EQ(u32(0x4C), 0u);  // PointerToSymbolTable
    EXPECT_EQ(u32(0x50), 0u);  // NumberOfSymbols
    EXPECT_EQ(u16(0x54), 0xA0);
    EXPECT_EQ(u16(0x56), 0x0206);

    // Section table, read first: the optional header refers to it.
    const uint32_t text_size = u32(0xF8 + 8);
    const uint32_t data_address = u32(0x120 + 12);
    EXPECT_EQ(text(0xF8, 8), std::string(".text\0\0\0", 8));
    EXPECT_EQ(u32(0xF8 + 12), 0x1000u);         // VirtualAddress
    EXPECT_EQ(u32(0xF8 + 16), text_size);       // SizeOfRawData
    EXPECT_EQ(u32(0xF8 + 20), 0x1000u);         // PointerToRawData
    EXPECT_EQ(text_size % 0x1000, 0u);
    EXPECT_GT(text_size, 0u);
    EXPECT_EQ(text(0x120, 8), std::string(".data\0\0\0", 8));
    // File offsets equal virtual addresses here. With a text_size of 0x5000, .data starts at
    // 0x6000, the file ends at 0x6200 and SizeOfImage is 0x6400.
    EXPECT_EQ(data_address, 0x1000u + text_size);
    // The virtual size exceeds the raw size, so the second 0x200 bytes are not in the file and the
    // loader supplies them as zeros.
    EXPECT_EQ(u32(0x120 + 8), 0x400u);          // VirtualSize
    EXPECT_EQ(u32(0x120 + 16), 0x200u);         // SizeOfRawData
    EXPECT_EQ(u32(0x120 + 20), data_address);   // PointerToRawData
    for (uint32_t section : {0xF8u, 0x120u}) {
        EXPECT_EQ(u32(section + 24), 0u);       // PointerToRelocations
        EXPECT_EQ(u32(section + 28), 0u);       // PointerToLinenumbers
        EXPECT_EQ(u32(section + 32), 0u);       // NumberOfRelocations, NumberOfLinenumbers
    }
    EXPECT_EQ(u32(0xF8 + 36), 0x60000020u);
    EXPECT_EQ(u32(0x120 + 36), 0xC0000040u);
    EXPECT_EQ(file.size(), data_address + 0x200u);

    // PE32+ optional header.
    const uint32_t opt = 0x58;
    EXPECT_EQ(u16(opt + 0), 0x20B);
    EXPECT_EQ(u16(opt + 2), 0);                 // linker version
    EXPECT_EQ(u32(opt + 4), text_size);         // SizeOfCode
    EXPECT_EQ(u32(opt + 8), 0x400u);            // SizeOfInitializedData
    EXPECT_EQ(u32(opt + 12), 0u);               // SizeOfUninitializedData
    const uint32_t entry = u32(opt + 16);
    EXPECT_GE(entry, 0x1000u);
    EXPECT_LT(entry, payload_offset);           // our code comes before the payload
    EXPECT_EQ(u32(opt + 20), 0x1000u);          // BaseOfCode
    EXPECT_EQ(u64(opt + 24), 0u);               // ImageBase
    EXPECT_EQ(u32(opt + 32), 0x1000u);          // SectionAlignment
    EXPECT_EQ(u32(opt + 36), 0x200u);           // FileAlignment
    EXPECT_EQ(u32(opt + 40), 0u);               // operating-system version
    EXPECT_EQ(u16(opt + 44), 3);                // image version 3.0
    EXPECT_EQ(u16(opt + 46), 0);
    EXPECT_EQ(u32(opt + 48), 0u);               // subsystem version
    EXPECT_EQ(u32(opt + 52), 0u);               // Win32VersionValue
    EXPECT_EQ(u32(opt + 56), data_address + 0x400u);  // SizeOfImage
    EXPECT_EQ(u32(opt + 60), 0x1000u);          // SizeOfHeaders
    EXPECT_EQ(u32(opt + 64), 0u);               // CheckSum
    EXPECT_EQ(u16(opt + 68), 10);               // Subsystem: EFI application
    EXPECT_EQ(u16(opt + 70), 0x0100);           // DllCharacteristics: NX compatible
    for (uint32_t at = opt + 72; at < opt + 104; at += 8) {
        EXPECT_EQ(u64(at), 0u) << "stack/heap field at " << at;
    }
    EXPECT_EQ(u32(opt + 104), 0u);              // LoaderFlags
    EXPECT_EQ(u32(opt + 108), 6u);              // NumberOfRvaAndSizes
    // Six directories of 8 bytes run from 0x58 + 112 = 0xC8 to 0xF8, exactly where the section
    // table begins.
    for (uint32_t at = opt + 112; at < 0xF8; at += 4) {
        EXPECT_EQ(u32(at), 0u) << "data directory field at " << at;
    }

    // The rest of the first 4 KiB is zero.
    EXPECT_TRUE(std::all_of(file.begin() + 0x148, file.begin() + 0x1000, [](uint8_t b) { return b == 0; }));

    // The payload: a frame of the fixed descriptors, its trailer right behind, the kernel inside.
    ASSERT_GE(payload_offset, 0x1000u);
    // The sum is made in 64 bits because in 32 bits a huge payload_size could wrap round to a
    // small number and pass. The 4 is the trailer.
    ASSERT_LE(uint64_t{payload_offset} + payload_size + 4, data_address);
    const std::span<const uint8_t> frame(file.data() + payload_offset, payload_size);
    EXPECT_EQ(read_le<uint32_t>(frame, 0), 0xFD2FB528u);
    EXPECT_EQ(frame[4], 0x04);
    EXPECT_EQ(frame[5], 0x88);
    // The frame must fill payload_size exactly, which rules out stray bytes between its end and
    // the trailer.
    EXPECT_EQ(ZSTD_findFrameCompressedSize(frame.data(), frame.size()), payload_size);
    EXPECT_EQ(u32(payload_offset + payload_size), kernel.size());
    EXPECT_EQ(decompress_frame(frame, kernel.size()), kernel);

    // The linker script puts read-only data right behind the payload, payload.o's first.
    const uint32_t code_size_at = (payload_offset + payload_size + 4 + 3) & ~3u;
    EXPECT_EQ(u32(code_size_at), code_size);
}

}  // namespace mkimage_test
