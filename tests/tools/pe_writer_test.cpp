/*
 * Builds a small linked program in memory and checks the PE file that write_pe_image makes of it.
 * Section addresses serve as file offsets, the header fields are derived from the sections and
 * symbols, and the loader's tables are dropped. The refusal test starts from the same valid
 * program and spoils one property at a time, so each message can be traced to a single change.
 */
#include "tools/pe_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "tools/build_error.h"
#include "tools/little_endian.h"

namespace {

using mkimage::build_error;
using mkimage::elf_image;
using mkimage::elf_section;
using mkimage::write_pe_image;
using testing::HasSubstr;

// A SHT_NOBITS section keeps its size but gets no bytes, as in an ELF file.
elf_section section(const char *name, uint32_t type, uint64_t flags, uint64_t address, uint64_t size, uint8_t fill) {
    return {name, type, flags, address, size,
            type == mkimage::SHT_NOBITS ? std::vector<uint8_t>() : std::vector<uint8_t>(size, fill)};
}

// Code and payload in .text (0x1000-0x3000), .data at 0x3000 with its
// zero-initialised part as the image's linker script makes it, and the loader's tables behind.
elf_image sample_program() {
    using namespace mkimage;
    elf_image elf;
    elf.sections = {
        section(".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 0x1000, 0x2000, 0x11),
        section(".data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, 0x3000, 0x400, 0),
        section(".dynamic", SHT_DYNAMIC, SHF_ALLOC | SHF_WRITE, 0x3400, 0xD0, 0x33),
        section(".rela.dyn", SHT_RELA, SHF_ALLOC, 0x34D0, 0x18, 0x44),
        section(".comment", SHT_PROGBITS, 0, 0, 0x20, 0x55),
    };
    // The other 0x3F0 bytes of .data stay zero and stand for the part that needs no room in the
    // file.
    std::fill_n(elf.sections[1].data.begin(), 0x10, 0x22);  // initialised data
    // The payload spans 0x1100 to 0x1200, and its last four bytes count as the size trailer.
    elf.symbols = {{"boot_image_entry", 0x1010, 0, 2, 1}, {"payload_start", 0x1100, 0, 0, 1},
                   {"payload_end", 0x1200, 0, 0, 1}};
    return elf;
}

TEST(pe_writer, places_the_sections_at_their_addresses_and_leaves_the_loader_tables_out) {
    const auto file = write_pe_image(sample_program());
    // The file ends after the initialised part of .data, rounded up to 0x200: 0x3010 becomes
    // 0x3200. SizeOfImage below covers all of .data instead, up to 0x3400, where .dynamic begins.
    ASSERT_EQ(file.size(), 0x3200u);
    EXPECT_EQ(mkimage::read_le<uint32_t>(file, 0x08), 0x1100u);  // payload_offset
    // 0x1200 - 0x1100 - 4 = 0xFC.
    EXPECT_EQ(mkimage::read_le<uint32_t>(file, 0x0C), 0xFCu);    // payload_size: without the trailer
    // The optional header starts at 0x58; the entry point is at offset 16 in it and the image size
    // at offset 56.
    EXPECT_EQ(mkimage::read_le<uint32_t>(file, 0x58 + 16), 0x1010u);  // AddressOfEntryPoint
    EXPECT_EQ(mkimage::read_le<uint32_t>(file, 0x58 + 56), 0x3400u);  // SizeOfImage
    EXPECT_EQ(file[0x1000], 0x11);
    EXPECT_EQ(file[0x2FFF], 0x11);
    EXPECT_EQ(file[0x3000], 0x22);
    // The first byte behind the initialised data, still within the file and therefore written as
    // zero.
    EXPECT_EQ(file[0x3010], 0x00);
}

// Programs the image file cannot represent.
TEST(pe_writer, refuses_a_program_that_does_not_fit_the_layout) {
    using namespace mkimage;
    // Several cases miss by a small overlap: .extra runs from 0x2FF0 to 0x3010 across the end of
    // .text, and .rela.dyn from 0x33F0 to 0x3408 across the end of .data. The byte at 0x3300 lies
    // beyond the file's end at 0x3200 and would be lost. A payload of two bytes cannot contain a
    // four-byte trailer.
    const struct {
        const char *name;
        std::function<void(elf_image &)> change;
        const char *message;
    } cases[] = {
        {"text elsewhere", [](elf_image &e) { e.sections[0].address = 0x2000; }, ".text starts at 0x2000"},
        {"data off a page boundary", [](elf_image &e) { e.sections[1].address = 0x3100; },
         "does not start on the 4 KiB boundary"},
        {"data inside text", [](elf_image &e) { e.sections[0].size = 0x2100; }, "does not start on the 4 KiB boundary"},
        {"no data", [](elf_image &e) { e.sections[1].name = ".bss"; }, "no .data section"},
        {"a section behind the image",
         [](elf_image &e) { e.sections.push_back(section(".extra", SHT_PROGBITS, SHF_ALLOC, 0x5000, 8, 1)); },
         "section .extra at 0x5000 (size 0x8) lies outside"},
        {"a section across the end of text",
         [](elf_image &e) { e.sections.push_back(section(".extra", SHT_PROGBITS, SHF_ALLOC, 0x2FF0, 0x20, 1)); },
         "lies outside"},
        {"loader tables inside data",
         [](elf_image &e) { e.sections[3].address = 0x33F0; }, "section .rela.dyn at 0x33f0 (size 0x18) lies outside"},
        {"initialised data in the zero-initialised part",
         [](elf_image &e) { e.sections[1].data[0x300] = 7; }, "initialised data at 0x3300"},
        {"no entry", [](elf_image &e) { e.symbols[0].name = "main"; }, "no symbol boot_image_entry"},
        {"entry in data", [](elf_image &e) { e.symbols[0].value = 0x3000; }, "lies outside .text"},
        {"payload without room for its trailer", [](elf_image &e) { e.symbols[2].value = 0x1102; },
         "does not lie in .text with its trailer"},
        {"payload beyond text", [](elf_image &e) { e.symbols[2].value = 0x3004; }, "does not lie in .text"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        elf_image elf = sample_program();
        // The changes pick sections and symbols by position, so they depend on the order in
        // sample_program: .text is 0, .data 1, .rela.dyn 3, and payload_end is symbol 2.
        c.change(elf);
        try {
            write_pe_image(elf);
            ADD_FAILURE() << "accepted";
        } catch (const build_error &error) {
            EXPECT_THAT(error.what(), HasSubstr(c.message));
        }
    }
}

}  // namespace
