// The walk that decides whether a tree from outside may be opened with libfdt: whole trees of
// every header version libfdt accepts pass, and each kind of break is caught, with the size of
// the buffer unknown or known.
#include <gtest/gtest.h>

#include <libfdt.h>

#include "boot/tree_check.h"
#include "tests/boot/tree_bytes.h"

using namespace tree_bytes;

namespace {

tree_spec with_structure(std::vector<uint32_t> structure)
{
    tree_spec layout = small_tree();
    layout.structure = std::move(structure);
    return layout;
}

struct check_case {
    const char *name;
    std::vector<uint8_t> tree;
    bool well_formed;
};

std::vector<check_case> check_cases()
{
    tree_spec reserved = small_tree();
    reserved.reservations = {{0x48000000, 0x1000}, {0, 0x2000}};

    tree_spec nops = with_structure({NOP, BEGIN_NODE, 0, NOP, PROP, 4, 0, 7, NOP, END_NODE, NOP, END});

    // Without a size field the structure block runs to the end of the tree, so what the field's
    // place holds does not matter.
    std::vector<uint8_t> version_16 = assemble([] {
        tree_spec layout = small_tree();
        layout.version = 16;
        return layout;
    }());
    put_be32(version_16, 36, 0xFFFFFFFF);

    // Before version 16 a value of eight bytes or more starts 8-aligned in the block: here
    // after one word of padding.
    tree_spec version_15 = with_structure({BEGIN_NODE, 0, PROP, 8, 0, 0, 0x11111111, 0x22222222, END_NODE, END});
    version_15.version = 15;

    // libfdt ends the list at the first entry of size zero, whatever its address.
    std::vector<uint8_t> size_zero_ends = unterminated_reservations();
    put_be32(size_zero_ends, 44, 1);
    put_be32(size_zero_ends, 48, 0);

    tree_spec unnamed_strings = small_tree();
    unnamed_strings.strings = "ab";

    return {
        {"small", assemble(small_tree()), true},
        {"reservations_before_the_terminator", assemble(reserved), true},
        {"reservation_of_size_zero_ends_the_list", size_zero_ends, true},
        {"nops_between_tokens", assemble(nops), true},
        {"version_16_without_structure_size", version_16, true},
        {"version_15_padded_long_value", assemble(version_15), true},

        {"reservations_unterminated", unterminated_reservations(), false},
        {"last_token_not_fdt_end", without_fdt_end(), false},
        {"property_past_the_block", property_past_the_block(), false},
        {"property_name_offset_past_the_strings", assemble(with_structure({BEGIN_NODE, 0, PROP, 0, 2, END_NODE, END})),
         false},
        {"property_name_unterminated", assemble(unnamed_strings), false},
        {"property_header_cut_by_the_block", assemble(with_structure({BEGIN_NODE, 0, PROP, 0})), false},
        {"node_name_unterminated", assemble(with_structure({BEGIN_NODE, 0, END_NODE, BEGIN_NODE, name("nnnn")})),
         false},
        {"unknown_token", assemble(with_structure({BEGIN_NODE, 0, 5, END_NODE, END})), false},
        {"end_node_outside_every_node", assemble(with_structure({BEGIN_NODE, 0, END_NODE, END_NODE, END})), false},
        {"fdt_end_inside_a_node", assemble(with_structure({BEGIN_NODE, 0, END})), false},
        {"no_root", assemble(with_structure({NOP, END})), false},
    };
}

TEST(tree_check, AcceptsWholeTreesAndRejectsEachBreak)
{
    for (const check_case &c : check_cases()) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(fdt_check_header(c.tree.data()), 0) << "only the walk can tell";
        EXPECT_EQ(tree_is_well_formed(c.tree.data(), 0), c.well_formed) << "size unknown";
        EXPECT_EQ(tree_is_well_formed(c.tree.data(), c.tree.size()), c.well_formed) << "exact buffer";
    }
}

// A known buffer size bounds the walk as well: a buffer shorter than the tree, or than its
// header, fails before anything past it is read.
TEST(tree_check, IsBoundedByTheBufferWhenItsSizeIsKnown)
{
    const std::vector<uint8_t> tree = assemble(small_tree());
    std::vector<uint8_t> longer = tree;
    longer.resize(tree.size() + 64, 0xEE);
    EXPECT_TRUE(tree_is_well_formed(longer.data(), longer.size()));

    for (size_t size : {tree.size() - 1, size_t(39), size_t(23)}) {
        SCOPED_TRACE(size);
        const std::vector<uint8_t> buffer(tree.begin(), tree.begin() + size);
        EXPECT_FALSE(tree_is_well_formed(buffer.data(), buffer.size()));
    }
}

}  // namespace
