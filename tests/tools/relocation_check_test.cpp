/*
 * Tests which dynamic relocations of a linked program are really needed. find_needed_relocations
 * drops a relocation for a GOT slot that no instruction uses and keeps the others with their
 * reason. Linked fixtures cover that decision as a whole, while find_instruction_using, which
 * looks for code that forms a slot's address, is tested on short hand-encoded sequences.
 */
#include "tools/relocation_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools_test_support.h"

namespace {

using mkimage::elf_image;
using mkimage::find_needed_relocations;
using testing::HasSubstr;

elf_image link_fixture(const std::string &program) {
    const std::vector<uint8_t> payload(64, 0xAB);
    return mkimage::read_elf(mkimage::link_stub(payload, 0x10000, mkimage_test::fixture_tools(program)));
}

// Programs linked by the image's linker script, which keeps the GOT in an output section of its
// own, inside the PE .text.
TEST(relocation_check, a_got_slot_that_no_instruction_reads_is_the_only_relocation_accepted) {
    auto unused = link_fixture("got_unused");
    ASSERT_EQ(unused.dynamic_relocations.size(), 1u) << "the fixture no longer shows a leftover GOT slot";
    const mkimage::elf_section *got = unused.find_section(".got");
    ASSERT_NE(got, nullptr);
    const uint64_t slot = unused.dynamic_relocations[0].offset;
    // All eight bytes of the slot must lie inside .got, not just its first address.
    EXPECT_TRUE(slot >= got->address && slot + 8 <= got->address + got->size);
    EXPECT_TRUE(find_needed_relocations(unused).empty());
    // Without knowing it is a GOT slot, the same relocation would be refused.
    for (auto &section : unused.sections) {
        if (section.name == ".got") {
            section.name = ".data.slots";
        }
    }
    // Only the section's name has changed, so the different result comes from no longer
    // recognising the slot as part of the GOT.
    EXPECT_EQ(find_needed_relocations(unused).size(), 1u);

    const struct {
        const char *program;
        std::vector<const char *> message;
    } refused[] = {
        {"got_read", {"R_AARCH64_RELATIVE at offset 0x", "a GOT slot read by the instruction at 0x", "in fixture_part"}},
        {"pointer_table", {"R_AARCH64_RELATIVE at offset 0x", "(in fixture_names)"}},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.program);
        const auto needed = find_needed_relocations(link_fixture(c.program));
        // Stops before front() is called on an empty list.
        ASSERT_FALSE(needed.empty());
        for (const char *text : c.message) {
            EXPECT_THAT(mkimage::describe(needed.front()), HasSubstr(text));
        }
    }
}

// Instruction encodings for a hand-made code section.
uint32_t adrp(unsigned rd, uint64_t pc, uint64_t target) {
    // ADRP counts in 4 KiB pages, so both addresses lose their low 12 bits before the subtraction.
    // From 0x1000 to 0x3008 that is 3 - 1 = 2 pages. The low two bits of the count go to bits 29
    // and 30, the other 19 to bit 5 upwards, which gives 0xD0000001 for register 1.
    const int64_t pages = static_cast<int64_t>(target >> 12) - static_cast<int64_t>(pc >> 12);
    const auto imm = static_cast<uint32_t>(pages);
    return 0x90000000 | (imm & 3) << 29 | ((imm >> 2) & 0x7FFFF) << 5 | rd;
}
uint32_t adr(unsigned rd, uint64_t pc, uint64_t target) {
    // The same split field as in ADRP, but the distance is in bytes and keeps its low bits.
    const auto imm = static_cast<uint32_t>(target - pc);
    return 0x10000000 | (imm & 3) << 29 | ((imm >> 2) & 0x7FFFF) << 5 | rd;
}
// The offset field counts in units of eight bytes, so offset must be a multiple of 8 and below
// 0x8000; 8 is encoded as 1.
uint32_t ldr_x(unsigned rt, unsigned rn, uint64_t offset) {
    return 0xF9400000 | static_cast<uint32_t>(offset / 8) << 10 | rn << 5 | rt;
}
// Here the unit is four bytes: LO12 + 4 is 12 and is encoded as 3.
uint32_t ldr_w(unsigned rt, unsigned rn, uint64_t offset) {
    return 0xB9400000 | static_cast<uint32_t>(offset / 4) << 10 | rn << 5 | rt;
}
uint32_t add_x(unsigned rd, unsigned rn, uint64_t imm) { return 0x91000000 | static_cast<uint32_t>(imm) << 10 | rn << 5 | rd; }
// The distance is stored in words: from 0x1008 to 0x3008 it is 0x2000 / 4 = 0x800.
uint32_t ldr_literal(unsigned rt, uint64_t pc, uint64_t target) {
    return 0x58000000 | (static_cast<uint32_t>((target - pc) / 4) & 0x7FFFF) << 5 | rt;
}
constexpr uint32_t NOP = 0xD503201F;

constexpr uint64_t CODE = 0x1000;
constexpr uint64_t SLOT = 0x3008;
// ADRP yields the page 0x3000, and the following instruction must add this remainder of 8 to reach
// the slot.
constexpr uint64_t LO12 = SLOT & 0xFFF;

TEST(relocation_check, finds_the_instructions_that_use_a_slot) {
    const uint64_t pc = CODE;
    const struct {
        const char *name;
        std::vector<uint32_t> code;
        // The address expected is that of the instruction that starts forming the slot's address,
        // so for a pair it is the ADRP and not the load. An access counts if it falls within the
        // slot's eight bytes: LO12 + 4 does, LO12 + 8 belongs to the next slot. Encodings relative
        // to the program counter take pc plus their own position in the sequence.
        std::optional<uint64_t> user;
    } cases[] = {
        {"adrp then ldr", {adrp(1, pc, SLOT), ldr_x(1, 1, LO12)}, CODE},
        {"adrp, other work, ldr", {adrp(1, pc, SLOT), NOP, add_x(2, 3, 8), NOP, ldr_x(0, 1, LO12)}, CODE},
        {"adrp then add", {adrp(1, pc, SLOT), add_x(1, 1, LO12)}, CODE},
        {"32-bit load of the slot's upper half", {adrp(1, pc, SLOT), ldr_w(0, 1, LO12 + 4)}, CODE},
        {"adr", {NOP, adr(1, pc + 4, SLOT)}, CODE + 4},
        {"ldr literal", {NOP, NOP, ldr_literal(1, pc + 8, SLOT)}, CODE + 8},
        {"load from the next slot", {adrp(1, pc, SLOT), ldr_x(1, 1, LO12 + 8)}, std::nullopt},
        {"load through another register", {adrp(1, pc, SLOT), ldr_x(1, 2, LO12)}, std::nullopt},
        {"register given another page first", {adrp(1, pc, SLOT), adrp(1, pc + 4, SLOT + 0x1000), ldr_x(1, 1, LO12)},
         std::nullopt},
        {"adrp to another page", {adrp(1, pc, SLOT - 0x1000), ldr_x(1, 1, LO12)}, std::nullopt},
        {"adr next to the slot", {adr(1, pc, SLOT + 8)}, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mkimage::find_instruction_using(mkimage_test::program_with_code(CODE, c.code), SLOT), c.user);
    }
}

TEST(relocation_check, payload_bytes_are_not_taken_for_instructions) {
    // The words of the payload happen to read as an ADRP and LDR of the slot.
    auto elf = mkimage_test::program_with_code(CODE, {NOP, adrp(1, CODE + 4, SLOT), ldr_x(1, 1, LO12), NOP});
    // The payload covers the second and third words, from 0x1004 up to but not including 0x100C,
    // which is exactly the ADRP and the LDR.
    elf.symbols = {{"payload_start", CODE + 4, 0, 0, 1}, {"payload_end", CODE + 12, 0, 0, 1}};
    EXPECT_EQ(mkimage::find_instruction_using(elf, SLOT), std::nullopt);
    // Without the symbols the same words count as code and are found, so the result above is due
    // to the payload's bounds and not to a sequence that would never match.
    elf.symbols.clear();
    EXPECT_EQ(mkimage::find_instruction_using(elf, SLOT), CODE + 4);
}

}  // namespace
