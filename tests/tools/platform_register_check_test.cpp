/*
 * Checks the search for instructions that write x18, first word by word and then over whole
 * programs. writes_platform_register judges a single encoding; find_platform_register_writes
 * applies such a judgement to the code inside function symbols and records the function and
 * address, which describe turns into text. The last test runs the search on a program that has
 * really been linked.
 */
#include "tools/platform_register_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools_test_support.h"

namespace {

using testing::HasSubstr;

TEST(platform_register_check, tells_writes_of_x18_from_other_uses_of_register_18) {
    // The number 18 in a register field is not enough to decide. In mov x18, x0 it is the
    // destination in the low five bits, in the post-indexed ldr x0, [x18], #8 it is the base that
    // gets updated, and in stxr it is the status result. Among the words that do not write x18,
    // the same low bits name a vector register, the source of a store, or a prefetch operation:
    // pstl2keep is encoded as 18.
    const struct {
        uint32_t word;
        const char *assembly;
        bool writes;
    } cases[] = {
        {0xaa0003f2, "mov x18, x0", true},
        {0xd28000b2, "mov x18, #5", true},
        {0x910043f2, "add x18, sp, #16", true},
        {0x90000012, "adrp x18, .", true},
        {0x9a810012, "csel x18, x0, x1, eq", true},
        {0x1b010812, "madd w18, w0, w1, w2", true},
        {0xf9400012, "ldr x18, [x0]", true},
        {0x38626832, "ldrb w18, [x1, x2]", true},
        {0x79800412, "ldrsh x18, [x0, #2]", true},
        {0x98000012, "ldrsw x18, (literal)", true},
        {0xa9404be0, "ldp x0, x18, [sp]", true},
        {0xa9c107f2, "ldp x18, x1, [sp, #16]!", true},
        {0xf8408640, "ldr x0, [x18], #8", true},
        {0xf81f0e40, "str x0, [x18, #-16]!", true},
        {0x3cc10640, "ldr q0, [x18], #16", true},
        {0x4cdf7240, "ld1 {v0.16b}, [x18], #16", true},
        {0xd53bd052, "mrs x18, tpidr_el0", true},
        {0x0e0c3c32, "umov w18, v1.s[1]", true},
        {0x9e660012, "fmov x18, d0", true},
        {0x1e380012, "fcvtzs w18, s0", true},
        {0xc85f7c12, "ldxr x18, [x0]", true},
        {0xc8127c01, "stxr w18, x1, [x0]", true},
        {0xf8200032, "ldadd x0, x18, [x1]", true},
        {0x4ea18412, "add v18.4s, v0.4s, v1.4s", false},
        {0x3dc00012, "ldr q18, [x0]", false},
        {0x4c407012, "ld1 {v18.16b}, [x0]", false},
        {0x9e670012, "fmov d18, x0", false},
        {0x4e0c1c12, "ins v18.s[1], w0", false},
        {0x1e380240, "fcvtzs w0, s18", false},
        {0xf9000012, "str x18, [x0]", false},
        {0xa9bf4ff2, "stp x18, x19, [sp, #-16]!", false},
        {0xc89ffc12, "stlr x18, [x0]", false},
        {0xf9400640, "ldr x0, [x18, #8]", false},
        {0xf9800012, "prfm pstl2keep, [x0]", false},
        {0xd8000012, "prfm pstl2keep, (literal)", false},
        {0xb4000012, "cbz x18, .", false},
        {0xf100065f, "cmp x18, #1", false},
        {0xfa401242, "ccmp x18, x0, #2, ne", false},
        {0xd51bd052, "msr tpidr_el0, x18", false},
        {0xd61f0240, "br x18", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(mkimage::writes_platform_register(c.word), c.writes) << c.assembly;
    }
}

// Only the words inside function symbols are instructions; the read-only data behind them may
// hold any bit pattern.
TEST(platform_register_check, reports_each_write_in_a_function_with_its_name_and_address) {
    constexpr uint64_t CODE = 0x1000;
    constexpr uint32_t NOP = 0xD503201F;
    // Five words from 0x1000 to 0x1010. The last repeats the mov at 0x1004 but lies in the table
    // symbol, whose type 1 is a data object, so two writes are expected and not three.
    auto elf = mkimage_test::program_with_code(CODE, {NOP, 0xaa0003f2, NOP, 0xf8408640, 0xaa0003f2});
    elf.symbols = {{"_Z10first_partv", CODE, 8, mkimage::STT_FUNC, 1},
                   {"second_part", CODE + 8, 8, mkimage::STT_FUNC, 1},
                   {"table", CODE + 16, 4, 1, 1}};
    const auto writes = mkimage::find_platform_register_writes(elf);
    ASSERT_EQ(writes.size(), 2u);
    // The mangled name is shown demangled, while second_part, which is not mangled, appears as it
    // is.
    EXPECT_EQ(mkimage::describe(writes[0]), "instruction 0xaa0003f2 in first_part() at 0x1004");
    EXPECT_EQ(mkimage::describe(writes[1]), "instruction 0xf8408640 in second_part at 0x100c");
}

TEST(platform_register_check, finds_the_writes_of_a_linked_object) {
    // Read as an instruction, a payload word 0x12121212 would be an AND into w18. The count of two
    // below therefore also shows that the payload is not searched.
    const std::vector<uint8_t> payload(64, 0x12);
    const auto writes = mkimage::find_platform_register_writes(
        mkimage::read_elf(mkimage::link_stub(payload, 0x10000, mkimage_test::fixture_tools("x18_write"))));
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].function, "fixture_part");
    // The two writes are neighbouring instructions, four bytes apart.
    EXPECT_EQ(writes[1].address, writes[0].address + 4);
}

}  // namespace
