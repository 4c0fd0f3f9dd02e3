/*
 * Links a small program with the builder's own link command and feeds the bytes to read_elf. One
 * test checks that packed and plain relative relocations come out alike, the other that damaged
 * copies of a good file are refused with the right message.
 */
#include "tools/elf_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/build_error.h"
#include "tools/file_bytes.h"
#include "tools/little_endian.h"
#include "tools/payload_object.h"
#include "tools/subprocess.h"
#include "tools_test_support.h"

namespace {

using mkimage::build_error;
using mkimage::read_elf;
using testing::HasSubstr;

// Links the pointer-table program as the builder does, with extra linker options.
std::vector<uint8_t> link_pointer_table(const std::vector<std::string> &extra) {
    const mkimage_test::scratch_dir dir;
    const auto tools = mkimage_test::fixture_tools("pointer_table");
    mkimage_test::write_file(dir.file("payload.o"), mkimage::payload_object(std::vector<uint8_t>(16, 0xAB), 0x10000));
    auto command = mkimage::link_command(tools);
    command.insert(command.end(), extra.begin(), extra.end());
    // A failed link is only recorded here, since ASSERT can't be used in a function that returns a
    // value; the linker's output says why.
    const auto linked = mkimage::run_program(command, dir.path());
    EXPECT_TRUE(linked.succeeded()) << linked.output;
    return mkimage::read_file_bytes(dir.file("image.elf"), "the linked program");
}

std::vector<uint64_t> offsets(const mkimage::elf_image &elf) {
    std::vector<uint64_t> result;
    for (const auto &relocation : elf.dynamic_relocations) {
        EXPECT_EQ(relocation.type, mkimage::R_AARCH64_RELATIVE);
        result.push_back(relocation.offset);
    }
    return result;
}

// The same program with its relative relocations in a plain table and packed: the same places.
TEST(elf_reader, packed_relative_relocations_read_as_the_plain_ones) {
    const auto plain = read_elf(link_pointer_table({}));
    const auto packed = read_elf(link_pointer_table({"--pack-dyn-relocs=relr", "--orphan-handling=place"}));
    // Proves that the linker did pack; otherwise two plain tables would be compared.
    ASSERT_NE(packed.find_section(".relr.dyn"), nullptr);
    ASSERT_EQ(plain.dynamic_relocations.size(), 2u);
    EXPECT_EQ(offsets(packed), offsets(plain));
    EXPECT_EQ(plain.symbol_at(plain.dynamic_relocations[1].offset), "fixture_names");
    // The payload was made of 16 bytes, so its two symbols must lie that far apart.
    EXPECT_EQ(plain.symbol_address("payload_end").value() - plain.symbol_address("payload_start").value(), 16u);
}

TEST(elf_reader, refuses_what_is_not_a_whole_aarch64_elf_file) {
    const auto good = link_pointer_table({});
    auto wrong_machine = good;
    // e_machine sits at byte 18 of the ELF header.
    mkimage::write_le<uint16_t>(wrong_machine, 18, 62);  // x86-64
    auto table_beyond_end = good;
    // Byte 40 holds e_shoff. A table starting 16 bytes before the end has no room for even one
    // 64-byte section header.
    mkimage::write_le<uint64_t>(table_beyond_end, 40, good.size() - 16);
    auto section_beyond_end = good;
    // Entry 0 of the section table is the reserved null one, so the 64 bytes added lead to entry
    // 1.
    const uint64_t first_section = mkimage::read_le<uint64_t>(good, 40) + 64;
    mkimage::write_le<uint64_t>(section_beyond_end, first_section + 24, good.size());  // sh_offset
    const struct {
        const char *name;
        std::vector<uint8_t> file;
        const char *message;
    } cases[] = {
        {"not ELF", std::vector<uint8_t>(good.begin() + 1, good.end()), "not an ELF file"},
        {"another machine", wrong_machine, "not a 64-bit little-endian AArch64 ELF file"},
        {"section table cut off", table_beyond_end, "truncated file"},
        {"section contents cut off", section_beyond_end, "beyond the end of the file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // Only build_error is caught, so any other exception fails the test too.
            read_elf(c.file);
            ADD_FAILURE() << "accepted";
        } catch (const build_error &error) {
            EXPECT_THAT(error.what(), HasSubstr(c.message));
        }
    }
}

}  // namespace
