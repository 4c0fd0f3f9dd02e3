// The device tree from "dtb=" files with Secure Boot disabled: the file's tree reaches the
// kernel, and a file that cannot be read or fails its checks fails the boot, releasing what
// the handoff held.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "boot/handoff.h"
#include "firmware/console.h"
#include "options/switches.h"
#include "tests/boot/handoff_test_support.h"
#include "uefi/variables.h"

using namespace handoff_test;

namespace {

using bytes = std::vector<uint8_t>;
using lines = std::vector<std::string>;

constexpr EFI_PHYSICAL_ADDRESS image_address = 0x40000000;
const std::string closing = "ERROR: Failed to update FDT and exit boot services";

// A tree whose root carries a marker naming it.
bytes marker_tree(const char *marker)
{
    // Work space only: the packed tree is much smaller, and the spare room lets the property be
    // added.
    bytes tree(0x1000);
    EXPECT_EQ(fdt_create_empty_tree(tree.data(), int(tree.size())), 0);
    EXPECT_EQ(fdt_setprop_string(tree.data(), 0, "quarn,test-marker", marker), 0);
    EXPECT_EQ(fdt_pack(tree.data()), 0);
    // Makes the vector exactly as long as the size in the tree's header, so cutting one byte later
    // gives a truncated file rather than lost padding.
    tree.resize(fdt_totalsize(tree.data()));
    return tree;
}

const bytes board = marker_tree("board");
const bytes other = marker_tree("other");

// Works on its own copy, so the shared tree passed in stays whole.
bytes cut(bytes b, size_t size)
{
    b.resize(size);
    return b;
}

struct dtb_case {
    const char *name;
    std::string options;  // the load options, and the command line
    // When false, the boot must return EFI_LOAD_ERROR and `marker` is not looked at.
    bool entered;
    lines messages;  // every message, the closing one included
    // The root's marker in the kernel's tree, telling which file was used; nullopt means the
    // property must be absent.
    std::optional<bytes> marker;
};
void PrintTo(const dtb_case &c, std::ostream *out) { *out << c.name; }

class dtb_file : public ::testing::Test, public ::testing::WithParamInterface<dtb_case> {
protected:
    void SetUp() override
    {
        firmware.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, EFI_VARIABLE_BOOTSERVICE_ACCESS, {0});
        // Lets information (level 6) through as well as errors (level 3), so `messages` can list
        // the whole output.
        message_threshold = 7;
        // bad.dtb has no valid header, while short.dtb keeps a good header that promises one byte
        // more than the file holds. missing.dtb is left out on purpose.
        firmware.install_file_system({{u"board.dtb", {board}},
                                      {u"other.dtb", {other}},
                                      {u"bad.dtb", {bytes(256, 0x42)}},
                                      {u"short.dtb", {cut(board, board.size() - 1)}}},
                                     firmware.loaded_image().DeviceHandle);
    }

    sim::sim_firmware firmware;
};

// With the virtual map on, its buffer is one more thing a failure must release.
TEST_P(dtb_file, ReachesTheKernelOrFailsTheBoot)
{
    const dtb_case &c = GetParam();
    firmware.set_load_options(c.options);
    // Taken after the setup and right before the boot, so that only what the handoff itself
    // allocates can show up as a difference.
    const ledger before = take_ledger(firmware);

    boot_outcome outcome = run_boot([&] {
        return hand_over_to_kernel(firmware.image_handle(), &firmware.loaded_image(), image_address,
                                   c.options.c_str())
            .code;
    });
    const lines printed = console_lines(firmware);
    // Stops here on a mismatch, because x0 points to a tree only if the kernel was entered.
    ASSERT_EQ(outcome.entered, c.entered);
    EXPECT_EQ(printed, c.messages);
    if (c.entered) {
        const void *tree = reinterpret_cast<const void *>(outcome.registers.x0);
        EXPECT_EQ(property(tree, "/", "quarn,test-marker"), c.marker);
        // The kernel gets the whole line, "dtb=" options included.
        EXPECT_EQ(property(tree, "/chosen", "bootargs"), text_bytes(c.options));
        EXPECT_TRUE(property(tree, "/chosen", "quarn,uefi-mmap-start"));
    } else {
        EXPECT_EQ(outcome.status, EFI_LOAD_ERROR);
        // Compared only on failure: after a successful handoff the tree and the memory map stay
        // allocated for the kernel.
        EXPECT_TRUE(same_pages(firmware.allocated_pages(), before.pages));
        EXPECT_TRUE(same_pool(firmware.allocated_pool(), before.pool));
        EXPECT_EQ(firmware.bad_frees(), 0u);
    }
    // Holds on both paths, since a successful boot must close its files too.
    EXPECT_EQ(firmware.open_files(), 0u);
}

const lines from_file = {"Using DTB from command line", "Exiting boot services..."};

// Appends the line that ends every failed handoff, so the rows list only what comes before it.
lines failing(lines messages)
{
    messages.push_back(closing);
    return messages;
}

// The file is read before the exit is announced, and its tree is checked after that. So a missing
// file prints neither information line, while bad.dtb and short.dtb print both ahead of their
// errors.
INSTANTIATE_TEST_SUITE_P(
    cases, dtb_file,
    ::testing::Values(
        dtb_case{"file_tree_is_used", "dtb=board.dtb quiet", true, from_file, text_bytes("board")},
        dtb_case{"no_option_leaves_the_other_sources", "quiet", true,
                 {"Generating empty DTB", "Exiting boot services..."}, std::nullopt},
        dtb_case{"two_files_use_the_first_tree", "dtb=board.dtb dtb=other.dtb", true, from_file,
                 text_bytes("board")},
        dtb_case{"file_that_cannot_be_read", "dtb=missing.dtb", false,
                 failing({"ERROR: Failed to open file: missing.dtb", "ERROR: Failed to load device tree!"}),
                 std::nullopt},
        dtb_case{"bad_header", "dtb=bad.dtb", false,
                 failing({"Using DTB from command line", "Exiting boot services...",
                          "ERROR: Device Tree header not valid!", "ERROR: Unable to construct new device tree."}),
                 std::nullopt},
        dtb_case{"shorter_than_its_tree", "dtb=short.dtb", false,
                 failing({"Using DTB from command line", "Exiting boot services...",
                          "ERROR: Truncated device tree! foo!", "ERROR: Unable to construct new device tree."}),
                 std::nullopt}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
