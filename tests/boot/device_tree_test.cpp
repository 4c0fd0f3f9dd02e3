// The device tree handed to the kernel: its sources, the copy, "/chosen", the placeholders and
// the final memory-map values, and every failure of the handoff with its messages and releases.
#include <gtest/gtest.h>

#include "boot/device_tree.h"
#include "boot/handoff.h"
#include "firmware/console.h"
#include "firmware/kernel_tables.h"
#include "firmware/memory_map.h"
#include "options/switches.h"
#include "tests/boot/handoff_test_support.h"
#include "tests/boot/tree_bytes.h"
#include "uefi/config_table_guids.h"
#include "uefi/variables.h"

using namespace handoff_test;

namespace {

constexpr EFI_PHYSICAL_ADDRESS image_address = 0x40000000;  // the handoff never touches the image
const std::string closing = "ERROR: Failed to update FDT and exit boot services";
const std::vector<uint8_t> ff4(4, 0xFF), ff8(8, 0xFF);
const std::vector<uint8_t> source_seed(8, 0x11);
const std::vector<uint8_t> drawn_seed = {9, 8, 7, 6, 5, 4, 3, 2};

// A firmware-style tree: a device node, two memory reservations and a "/chosen" with a
// command line, a seed and a property the handoff does not write.
std::vector<uint8_t> make_source_tree()
{
    std::vector<uint8_t> tree(0x10000);
    void *fdt = tree.data();
    EXPECT_EQ(fdt_create_empty_tree(fdt, int(tree.size())), 0);
    EXPECT_EQ(fdt_add_mem_rsv(fdt, 0x48000000, 0x1000), 0);
    EXPECT_EQ(fdt_add_mem_rsv(fdt, 0x49000000, 0x2000), 0);
    int soc = fdt_add_subnode(fdt, 0, "soc");
    int uart = fdt_add_subnode(fdt, soc, "uart@9000000");
    EXPECT_EQ(fdt_setprop_string(fdt, uart, "compatible", "arm,pl011"), 0);
    int chosen = fdt_add_subnode(fdt, 0, "chosen");
    EXPECT_EQ(fdt_setprop_string(fdt, chosen, "bootargs", "old args"), 0);
    EXPECT_EQ(fdt_setprop(fdt, chosen, "kaslr-seed", source_seed.data(), 8), 0);
    EXPECT_EQ(fdt_setprop_string(fdt, chosen, "stdout-path", "/soc/uart@9000000"), 0);
    EXPECT_EQ(fdt_pack(fdt), 0);
    tree.resize(fdt_totalsize(fdt));
    return tree;
}

// A valid tree of close to `total` bytes: one large property on the root.
std::vector<uint8_t> make_tree_of_size(uint64_t total)
{
    std::vector<uint8_t> tree(total + 0x1000);
    void *fdt = tree.data();
    EXPECT_EQ(fdt_create_empty_tree(fdt, int(tree.size())), 0);
    EXPECT_EQ(fdt_pack(fdt), 0);
    // A property costs its 12-byte header, its value and its name in the strings block.
    uint64_t overhead = fdt_totalsize(fdt) + 12 + sizeof("filler");
    EXPECT_EQ(fdt_open_into(fdt, fdt, int(tree.size())), 0);
    std::vector<uint8_t> filler((total - overhead) & ~3ull, 0x5A);
    EXPECT_EQ(fdt_setprop(fdt, 0, "filler", filler.data(), int(filler.size())), 0);
    EXPECT_EQ(fdt_pack(fdt), 0);
    tree.resize(fdt_totalsize(fdt));
    return tree;
}

const void *kernel_tree(const boot_outcome &outcome) { return reinterpret_cast<const void *>(outcome.registers.x0); }

class device_tree_test : public ::testing::Test {
protected:
    sim::sim_firmware firmware;

    void SetUp() override { no_virtual_map = 1; }

    boot_outcome hand_over(const std::string &command_line = "")
    {
        return run_boot([&] {
            return hand_over_to_kernel(firmware.image_handle(), &firmware.loaded_image(), image_address,
                                       command_line.c_str())
                .code;
        });
    }

    mmap_record *exit_map() const
    {
        return static_cast<mmap_record *>(firmware.config_table(QUARN_EFI_EXIT_MMAP_GUID));
    }
};

TEST_F(device_tree_test, EmptyTreeCarriesRootCellsChosenAndTheFinalMemoryMap)
{
    firmware.set_descriptor_size(48);
    firmware.set_descriptor_version(3);
    message_threshold = 7;

    boot_outcome outcome = hand_over();
    ASSERT_TRUE(outcome.entered);
    const void *tree = kernel_tree(outcome);
    ASSERT_EQ(fdt_check_header(tree), 0);
    EXPECT_LT(fdt_totalsize(tree), KERNEL_FDT_SIZE) << "packed before the exit";

    EXPECT_EQ(property(tree, "/", "#address-cells"), be32(2));
    EXPECT_EQ(property(tree, "/", "#size-cells"), be32(2));
    EXPECT_EQ(property(tree, "/chosen", "quarn,uefi-system-table"), be64(uint64_t(firmware.table())));
    EXPECT_FALSE(property(tree, "/chosen", "bootargs")) << "empty command line";
    EXPECT_FALSE(property(tree, "/chosen", "kaslr-seed")) << "no random-number protocol";

    mmap_record *map = exit_map();
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(property(tree, "/chosen", "quarn,uefi-mmap-start"), be64(uint64_t(mmap_descriptor(map, 0))));
    EXPECT_EQ(property(tree, "/chosen", "quarn,uefi-mmap-size"), be32(uint32_t(map->map_size)));
    EXPECT_EQ(property(tree, "/chosen", "quarn,uefi-mmap-desc-size"), be32(48));
    EXPECT_EQ(property(tree, "/chosen", "quarn,uefi-mmap-desc-ver"), be32(3));
    EXPECT_EQ(map->map_size, firmware.memory_map().size() * 48);

    // The tree stays allocated for the kernel.
    bool tree_pages_kept = false;
    for (const sim::page_allocation &pages : firmware.allocated_pages())
        tree_pages_kept |= pages.address == outcome.registers.x0 && pages.pages == KERNEL_FDT_SIZE / 4096 &&
                           pages.type == EfiLoaderData;
    EXPECT_TRUE(tree_pages_kept);
    EXPECT_EQ(console_lines(firmware), (std::vector<std::string>{"Generating empty DTB", "Exiting boot services..."}));
}

TEST_F(device_tree_test, PlaceholdersAreAllOnesOfTheirFinalLengthsBeforeTheExit)
{
    firmware.install_rng();
    firmware.queue_random_bytes(drawn_seed);
    std::vector<uint8_t> buffer(KERNEL_FDT_SIZE);

    const std::string line = "console=ttyAMA0 root=/dev/vda";
    ASSERT_EQ(build_kernel_fdt(tree_source{}, buffer.data(), line.c_str()), EFI_SUCCESS);
    const void *tree = buffer.data();
    EXPECT_EQ(property(tree, "/chosen", "bootargs"), text_bytes(line));
    EXPECT_EQ(property(tree, "/chosen", "quarn,uefi-mmap-start"), ff8);
    EXPECT_EQ(property(tree, "/chosen", "quarn,uefi-mmap-size"), ff4);
    EXPECT_EQ(property(tree, "/chosen", "quarn,uefi-mmap-desc-size"), ff4);
    EXPECT_EQ(property(tree, "/chosen", "quarn,uefi-mmap-desc-ver"), ff4);
    EXPECT_EQ(property(tree, "/chosen", "kaslr-seed"), drawn_seed) << "stored as delivered";
}

// A firmware tree that is not whole, whether its header shows it or only its body does, gives
// way to an empty tree. Each tree sits in a buffer of exactly its size.
struct broken_tree {
    const char *name;
    std::vector<uint8_t> (*make)();
};
void PrintTo(const broken_tree &c, std::ostream *out) { *out << c.name; }

class broken_firmware_tree : public device_tree_test, public ::testing::WithParamInterface<broken_tree> {};

TEST_P(broken_firmware_tree, GivesWayToAnEmptyTree)
{
    const std::vector<uint8_t> pristine = GetParam().make();
    std::vector<uint8_t> table = pristine;
    firmware.install_config_table(EFI_DTB_TABLE_GUID, table.data());
    message_threshold = 7;

    boot_outcome outcome = hand_over();
    ASSERT_TRUE(outcome.entered);
    EXPECT_EQ(property(kernel_tree(outcome), "/", "#address-cells"), be32(2));
    EXPECT_EQ(console_lines(firmware),
              (std::vector<std::string>{"ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...",
                                        "Generating empty DTB", "Exiting boot services..."}));
    EXPECT_EQ(table, pristine) << "the firmware's tree is only read";
}

INSTANTIATE_TEST_SUITE_P(
    trees, broken_firmware_tree,
    ::testing::Values(broken_tree{"bad_header", [] { return std::vector<uint8_t>(256, 0x42); }},
                      broken_tree{"reservations_unterminated", tree_bytes::unterminated_reservations},
                      broken_tree{"last_token_not_fdt_end", tree_bytes::without_fdt_end},
                      broken_tree{"property_past_the_block", tree_bytes::property_past_the_block}),
    [](const auto &info) { return std::string(info.param.name); });

// The checks a "dtb=" file must pass before it is copied: a file longer than its tree is
// accepted, a short one, one too short for a header, a bad header or a broken body fails.
TEST_F(device_tree_test, FileSourceIsCheckedBeforeItIsCopied)
{
    const std::vector<uint8_t> tree = make_source_tree();
    std::vector<uint8_t> file = tree;
    file.resize(tree.size() + 0x100, 0xEE);  // a second file behind the first
    std::vector<uint8_t> bad(tree.size(), 0);
    const std::vector<uint8_t> broken = tree_bytes::without_fdt_end();
    message_threshold = 4;  // errors are level 3
    struct {
        const char *name;
        const void *data;
        uint64_t size;
        EFI_STATUS status;
        std::vector<std::string> messages;
    } cases[] = {
        {"longer than its tree", file.data(), file.size(), EFI_SUCCESS, {}},
        {"one byte short", tree.data(), tree.size() - 1, EFI_LOAD_ERROR,
         {"ERROR: Truncated device tree! foo!", "ERROR: Unable to construct new device tree."}},
        // The header behind the file's 12 bytes is the tree's, and must not be read.
        {"shorter than a header", tree.data(), 12, EFI_LOAD_ERROR,
         {"ERROR: Device Tree header not valid!", "ERROR: Unable to construct new device tree."}},
        {"bad header", bad.data(), bad.size(), EFI_LOAD_ERROR,
         {"ERROR: Device Tree header not valid!", "ERROR: Unable to construct new device tree."}},
        {"broken structure block", broken.data(), broken.size(), EFI_LOAD_ERROR,
         {"ERROR: Device Tree header not valid!", "ERROR: Unable to construct new device tree."}},
    };
    std::vector<uint8_t> buffer(KERNEL_FDT_SIZE);
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        firmware.clear_console();
        EXPECT_EQ(build_kernel_fdt(tree_source{c.data, c.size, true}, buffer.data(), "").code, c.status);
        EXPECT_EQ(console_lines(firmware), c.messages);
    }
}

TEST_F(device_tree_test, DtbOnTheCommandLineIsIgnoredUnlessSecureBootIsDisabled)
{
    // Secure Boot is enabled on this firmware: no file is read, the boot goes on.
    firmware.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE,
                          EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, {1});
    message_threshold = 4;  // the error is level 3
    boot_outcome outcome = hand_over("dtb=board.dtb quiet");
    ASSERT_TRUE(outcome.entered);
    EXPECT_EQ(console_lines(firmware), (std::vector<std::string>{"ERROR: Ignoring DTB from command line."}));
    EXPECT_EQ(property(kernel_tree(outcome), "/chosen", "bootargs"), text_bytes("dtb=board.dtb quiet"));
}

// ---- the copy of a firmware tree -----------------------------------------------------------

struct copy_case {
    const char *name;
    std::string command_line;
    bool kaslr_off;
    bool rng;
    std::string bootargs;
    std::vector<uint8_t> seed;
};
void PrintTo(const copy_case &c, std::ostream *out) { *out << c.name; }

class firmware_tree_copy : public device_tree_test, public ::testing::WithParamInterface<copy_case> {};

// The copy keeps every node and the "/chosen" properties the handoff does not write, loses its
// reservations and gets no root cells; the firmware's tree is left as it was.
TEST_P(firmware_tree_copy, KeepsNodesDropsReservationsAndReplacesOnlyWhatItWrites)
{
    const copy_case &c = GetParam();
    std::vector<uint8_t> source = make_source_tree();
    const std::vector<uint8_t> pristine = source;
    firmware.install_config_table(EFI_DTB_TABLE_GUID, source.data());
    kaslr_disabled = c.kaslr_off;
    if (c.rng) {
        firmware.install_rng();
        firmware.queue_random_bytes(drawn_seed);
    }
    message_threshold = 7;

    boot_outcome outcome = hand_over(c.command_line);
    ASSERT_TRUE(outcome.entered);
    const void *tree = kernel_tree(outcome);
    EXPECT_EQ(property(tree, "/chosen", "bootargs"), text_bytes(c.bootargs));
    EXPECT_EQ(property(tree, "/chosen", "kaslr-seed"), c.seed);
    EXPECT_EQ(property(tree, "/chosen", "stdout-path"), text_bytes("/soc/uart@9000000"));
    EXPECT_EQ(property(tree, "/soc/uart@9000000", "compatible"), text_bytes("arm,pl011"));
    EXPECT_EQ(property(tree, "/chosen", "quarn,uefi-mmap-size"), be32(uint32_t(exit_map()->map_size)));
    EXPECT_EQ(fdt_num_mem_rsv(tree), 0);
    EXPECT_FALSE(property(tree, "/", "#address-cells"));
    EXPECT_EQ(source, pristine) << "the firmware's tree is only read";
    EXPECT_EQ(console_lines(firmware),
              (std::vector<std::string>{"Using DTB from configuration table", "Exiting boot services..."}));
}

INSTANTIATE_TEST_SUITE_P(
    cases, firmware_tree_copy,
    ::testing::Values(copy_case{"empty_line_and_nokaslr_keep_the_sources", "", true, true, "old args", source_seed},
                      copy_case{"line_and_seed_replace_the_sources", "root=/dev/vda quiet", false, true,
                                "root=/dev/vda quiet", drawn_seed},
                      copy_case{"failed_draw_keeps_the_sources_seed", "x", false, false, "x", source_seed}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- failures of the handoff ---------------------------------------------------------------

struct failure_row {
    const char *name;
    bool firmware_tree_of_size;  // install a firmware tree of tree_size bytes
    uint64_t tree_size;
    std::function<void(sim::sim_firmware &)> inject;
    EFI_STATUS status;
    std::vector<std::string> messages;  // before the closing one
    bool exit_map_stays;
    std::vector<sim::service> last_releases;  // the release calls that end the run, in order
};
void PrintTo(const failure_row &c, std::ostream *out) { *out << c.name; }

class handoff_failure : public device_tree_test, public ::testing::WithParamInterface<failure_row> {};

// Each failure prints its row's messages (errors, level 3) and the closing one, releases the
// new tree before the virtual-map buffer, and leaves the firmware's tree untouched.
TEST_P(handoff_failure, PrintsItsMessagesReleasesWhatItHeldAndReturnsItsStatus)
{
    const failure_row &row = GetParam();
    no_virtual_map = 0;  // so the virtual-map buffer exists and must be released
    message_threshold = 4;
    std::vector<uint8_t> source = row.firmware_tree_of_size ? make_tree_of_size(row.tree_size) : make_source_tree();
    const std::vector<uint8_t> pristine = source;
    firmware.install_config_table(EFI_DTB_TABLE_GUID, source.data());
    const ledger before = take_ledger(firmware);
    row.inject(firmware);

    boot_outcome outcome = hand_over("quiet");
    ASSERT_FALSE(outcome.entered);
    EXPECT_EQ(outcome.status, row.status);
    std::vector<std::string> expected = row.messages;
    expected.push_back(closing);
    EXPECT_EQ(console_lines(firmware), expected);

    EXPECT_TRUE(same_pages(firmware.allocated_pages(), before.pages));
    std::vector<sim::pool_allocation> pool = firmware.allocated_pool();
    mmap_record *map = exit_map();
    EXPECT_EQ(map != nullptr, row.exit_map_stays);
    if (map)  // after a refused exit the map stays installed and allocated
        std::erase_if(pool, [&](const sim::pool_allocation &p) { return p.buffer == map; });
    EXPECT_TRUE(same_pool(pool, before.pool));
    EXPECT_EQ(firmware.bad_frees(), 0u);
    EXPECT_EQ(source, pristine);
    EXPECT_EQ(firmware.config_table(EFI_DTB_TABLE_GUID), source.data());

    std::vector<sim::service> releases;
    for (sim::service call : firmware.call_log())
        if (call == sim::service::FreePages || call == sim::service::FreePool)
            releases.push_back(call);
    ASSERT_GE(releases.size(), row.last_releases.size());
    EXPECT_EQ(std::vector<sim::service>(releases.end() - row.last_releases.size(), releases.end()),
              row.last_releases);
}

const std::string exit_failed = "ERROR: Exit boot services failed.";
const std::string construct_failed = "ERROR: Unable to construct new device tree.";
constexpr sim::service pages_freed = sim::service::FreePages, pool_freed = sim::service::FreePool;
const std::vector<sim::service> tree_then_virtual_map = {pages_freed, pool_freed};

INSTANTIATE_TEST_SUITE_P(
    rows, handoff_failure,
    ::testing::Values(
        failure_row{"map_size_query_fails", false, 0,
                    [](sim::sim_firmware &f) { f.fail(sim::service::GetMemoryMap, EFI_DEVICE_ERROR); },
                    EFI_LOAD_ERROR, {"ERROR: Unable to retrieve UEFI memory map."}, false, {}},
        failure_row{"virtual_map_pool_refused", false, 0,
                    [](sim::sim_firmware &f) { f.fail(sim::service::AllocatePool, EFI_OUT_OF_RESOURCES); },
                    EFI_OUT_OF_RESOURCES, {"ERROR: Unable to retrieve UEFI memory map."}, false, {}},
        failure_row{"tree_pages_refused", false, 0,
                    [](sim::sim_firmware &f) { f.fail(sim::service::AllocatePages, EFI_OUT_OF_RESOURCES); },
                    EFI_LOAD_ERROR, {"ERROR: Unable to allocate memory for new device tree."}, false, {pool_freed}},
        failure_row{"source_larger_than_2_MiB", true, KERNEL_FDT_SIZE + 0x1000, [](sim::sim_firmware &) {},
                    EFI_LOAD_ERROR, {construct_failed}, false, tree_then_virtual_map},
        failure_row{"no_room_left_for_chosen", true, KERNEL_FDT_SIZE - 0x40, [](sim::sim_firmware &) {},
                    EFI_LOAD_ERROR, {construct_failed}, false, tree_then_virtual_map},
        failure_row{"exit_map_cannot_be_taken", false, 0,
                    [](sim::sim_firmware &f) { f.fail(sim::service::GetMemoryMap, EFI_DEVICE_ERROR, 2); },
                    EFI_LOAD_ERROR, {exit_failed}, false, tree_then_virtual_map},
        failure_row{"exit_refused_twice", false, 0,
                    [](sim::sim_firmware &f) { f.refuse_exit_boot_services(2); }, EFI_LOAD_ERROR, {exit_failed},
                    true, tree_then_virtual_map}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
