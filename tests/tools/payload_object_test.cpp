// The payload's object file: read back section by section and symbol by symbol, then linked.
#include "tools/payload_object.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tools/elf_reader.h"
#include "tools/file_bytes.h"
#include "tools/little_endian.h"
#include "tools/stub_linker.h"
#include "tools/subprocess.h"
#include "tools_test_support.h"

namespace {

using mkimage::read_le;

// The expected section contents in target byte order: 0x12345678 becomes 78 56 34 12.
std::vector<uint8_t> code_size_bytes(uint32_t value) {
    std::vector<uint8_t> bytes(4);
    mkimage::write_le<uint32_t>(bytes, 0, value);
    return bytes;
}

// What the reader does not show: the section's alignment and each symbol's binding and
// visibility, from the raw headers.
uint64_t section_alignment(const std::vector<uint8_t> &file, const std::string &name, const mkimage::elf_image &elf) {
    // Offset 40 of a 64-bit ELF header is e_shoff, the file position of the section header table.
    const uint64_t table = read_le<uint64_t>(file, 40);
    // The index serves for both the parsed list and the raw table, so the reader must keep the
    // sections in file order with the null section at 0. For .payload at index 1 the alignment is
    // read at table + 64 + 48.
    for (size_t i = 0; i < elf.sections.size(); ++i) {
        if (elf.sections[i].name == name) {
            return read_le<uint64_t>(file, table + i * mkimage::ELF_SECTION_HEADER_SIZE + 48);  // sh_addralign
        }
    }
    // The failure is recorded without leaving the test, and the returned 0 matches no alignment
    // that is expected.
    ADD_FAILURE() << "no section " << name;
    return 0;
}

// Raw ELF numbers: the binding is the upper half of st_info, the visibility the low two bits of
// st_other.
struct symbol_flags {
    uint8_t binding;
    uint8_t visibility;
};

symbol_flags flags_of(const mkimage::elf_image &elf, const std::string &name) {
    // The object must have a .symtab, since the pointer is used without a test. The reference
    // stays tied to elf.
    const auto &symtab = elf.find_section(".symtab")->data;
    for (size_t i = 0; i < elf.symbols.size(); ++i) {
        if (elf.symbols[i].name == name) {
            // As with the sections, position i in the parsed list must be entry i of the table,
            // the null symbol included. In an entry st_info is byte 4 and st_other byte 5; a
            // global symbol's 0x10 in the upper half of st_info gives 1.
            const uint64_t entry = i * mkimage::ELF_SYMBOL_SIZE;
            return {static_cast<uint8_t>(symtab.at(entry + 4) >> 4), static_cast<uint8_t>(symtab.at(entry + 5) & 3)};
        }
    }
    ADD_FAILURE() << "no symbol " << name;
    return {};
}

TEST(payload_object, reads_back_as_a_relocatable_aarch64_object) {
    // 13 and 0x30001 are multiples of neither 4 nor 8, so what follows .payload cannot simply be
    // aligned by luck, and any padding must stay out of the section's data.
    const struct {
        const char *name;
        std::vector<uint8_t> payload;
        uint32_t code_size;
    } cases[] = {
        {"empty payload", {}, 0x10000},
        {"odd-sized payload", mkimage_test::sample_kernel(13), 0x12345678},
        {"larger payload", mkimage_test::sample_kernel(0x30001, 7), 0x20000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = mkimage::payload_object(c.payload, c.code_size);
        const auto elf = mkimage::read_elf(file);
        EXPECT_EQ(read_le<uint16_t>(file, 16), 1);  // ET_REL

        std::vector<std::string> names;
        for (const auto &section : elf.sections) {
            names.push_back(section.name);
        }
        // The order matters as well as the names: the symbols below refer to .payload as section 1
        // and to .rodata.kernel_code_size as section 2.
        EXPECT_EQ(names, (std::vector<std::string>{"", ".payload", ".rodata.kernel_code_size", ".symtab", ".strtab",
                                                   ".shstrtab"}));
        const auto *payload = elf.find_section(".payload");
        const auto *code_size = elf.find_section(".rodata.kernel_code_size");
        ASSERT_NE(payload, nullptr);
        ASSERT_NE(code_size, nullptr);
        EXPECT_EQ(payload->type, mkimage::SHT_PROGBITS);
        EXPECT_EQ(payload->flags, mkimage::SHF_ALLOC);
        EXPECT_EQ(payload->data, c.payload);
        EXPECT_EQ(section_alignment(file, ".payload", elf), 8u);
        EXPECT_EQ(code_size->flags, mkimage::SHF_ALLOC);
        EXPECT_EQ(code_size->data, code_size_bytes(c.code_size));
        EXPECT_EQ(section_alignment(file, ".rodata.kernel_code_size", elf), 4u);

        // In a relocatable object a symbol's value is an offset in its section, so payload_end
        // equals the payload's length. For the empty payload both payload symbols are 0.
        const struct {
            const char *symbol;
            uint16_t section;
            uint64_t value;
        } symbols[] = {{"payload_start", 1, 0}, {"payload_end", 1, c.payload.size()}, {"kernel_code_size", 2, 0}};
        ASSERT_EQ(elf.symbols.size(), 4u);  // the null symbol first
        for (const auto &s : symbols) {
            SCOPED_TRACE(s.symbol);
            const auto found = std::find_if(elf.symbols.begin(), elf.symbols.end(),
                                            [&](const auto &symbol) { return symbol.name == s.symbol; });
            ASSERT_NE(found, elf.symbols.end());
            EXPECT_EQ(found->section_index, s.section);
            EXPECT_EQ(found->value, s.value);
            EXPECT_EQ(flags_of(elf, s.symbol).binding, 1);     // STB_GLOBAL
            EXPECT_EQ(flags_of(elf, s.symbol).visibility, 2);  // STV_HIDDEN
        }
    }
}

// Linked as the builder links it: the payload lands 8-byte aligned between its symbols, and
// kernel_code_size 4-byte aligned with its value.
TEST(payload_object, links_into_the_program_where_the_symbols_say) {
    const mkimage_test::scratch_dir dir;
    // An odd length leaves payload_end unaligned, at start + 13, so a kernel_code_size placed
    // directly behind it would miss its 4-byte alignment.
    const auto payload = mkimage_test::sample_kernel(13);
    mkimage_test::write_file(dir.file("payload.o"), mkimage::payload_object(payload, 0x30000));
    // The command runs in the scratch directory, where payload.o has just been written and where
    // image.elf is picked up afterwards. The object must therefore exist before this step.
    const auto linked = mkimage::run_program(mkimage::link_command(mkimage_test::fixture_tools("got_unused")), dir.path());
    // Stops here with the linker's own output, since without a linked program there is nothing to
    // read.
    ASSERT_TRUE(linked.succeeded()) << linked.output;
    const auto elf = mkimage::read_elf(mkimage::read_file_bytes(dir.file("image.elf"), "the linked program"));

    const auto *text = elf.find_section(".text");
    ASSERT_NE(text, nullptr);
    const uint64_t start = elf.symbol_address("payload_start").value();
    const uint64_t end = elf.symbol_address("payload_end").value();
    const uint64_t code_size = elf.symbol_address("kernel_code_size").value();
    EXPECT_EQ(start % 8, 0u);
    EXPECT_EQ(end - start, payload.size());
    // Symbols in a linked program hold addresses, so the section's address is subtracted to index
    // its data. This relies on the payload being placed in .text, as is kernel_code_size below.
    EXPECT_EQ(std::vector<uint8_t>(text->data.begin() + (start - text->address),
                                   text->data.begin() + (end - text->address)),
              payload);
    EXPECT_EQ(code_size % 4, 0u);
    EXPECT_EQ(read_le<uint32_t>(text->data, code_size - text->address), 0x30000u);
}

}  // namespace
