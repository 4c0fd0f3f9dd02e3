// The entry point and the main boot sequence on the simulated firmware, with a real zstd
// payload: the whole run to the kernel, the placement seed, what each failure releases, and
// the memory-reservation table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <tuple>

#include "boot/boot_sequence.h"
#include "boot/entry.h"
#include "firmware/console.h"
#include "firmware/kernel_tables.h"
#include "firmware/system_table.h"
#include "options/switches.h"
#include "tests/boot/handoff_test_support.h"
#include "tests/sim/carried_payload.h"
#include "uefi/config_table_guids.h"

using namespace handoff_test;

namespace {

constexpr uint64_t KiB = 0x400, MiB = 0x100000;
const std::string closing = "ERROR: Failed to update FDT and exit boot services";

// A kernel image that is not a whole number of 64 KiB units, with enough structure to compress.
std::vector<uint8_t> make_kernel()
{
    std::vector<uint8_t> kernel(300 * KiB + 123);
    for (size_t i = 0; i < kernel.size(); i++)
        kernel[i] = uint8_t(i % 251 < 64 ? (i * 2654435761u) >> 13 : i / 4096);
    return kernel;
}

// Pool that no configuration table points at: what a failed boot must have released.
std::vector<sim::pool_allocation> loose_pool(const sim::sim_firmware &firmware)
{
    std::vector<sim::pool_allocation> loose;
    for (const sim::pool_allocation &pool : firmware.allocated_pool()) {
        bool installed = false;
        for (const EFI_CONFIGURATION_TABLE &table : firmware.config_tables())
            installed |= table.VendorTable == pool.buffer;
        if (!installed)
            loose.push_back(pool);
    }
    return loose;
}

class entry_test : public ::testing::Test {
public:
    sim::sim_firmware firmware;
    std::vector<uint8_t> kernel = make_kernel();

    void SetUp() override { sim::install_carried_payload(sim::make_payload(kernel.data(), kernel.size()), 64 * KiB); }

    boot_outcome boot()
    {
        system_table = nullptr;  // the entry sets it first
        return run_boot([&] { return boot_image_entry(firmware.image_handle(), firmware.table()); });
    }

    const sim::page_allocation *image_pages(uint64_t address) const
    {
        static sim::page_allocation found;
        for (const sim::page_allocation &pages : firmware.allocated_pages())
            if (pages.address == address)
                return &(found = pages);
        return nullptr;
    }
};

TEST_F(entry_test, BootReachesTheKernelWithItsTreeAndTables)
{
    boot_outcome outcome = boot();
    ASSERT_TRUE(outcome.entered);
    EXPECT_EQ(system_table, firmware.table());

    // Entry at offset 0 of the decompressed image, x0 = the tree, x1..x3 = 0.
    const cpu_recording::kernel_entry &r = outcome.registers;
    EXPECT_EQ(r.entry % (64 * KiB), 0u);
    EXPECT_EQ(0, std::memcmp(reinterpret_cast<const void *>(r.entry), kernel.data(), kernel.size()));
    EXPECT_EQ(r.x1, 0u);
    EXPECT_EQ(r.x2, 0u);
    EXPECT_EQ(r.x3, 0u);
    const void *tree = reinterpret_cast<const void *>(r.x0);
    ASSERT_EQ(fdt_check_header(tree), 0);
    EXPECT_EQ(property(tree, "/chosen", "quarn,uefi-system-table"), be64(uint64_t(firmware.table())));

    const sim::page_allocation *image = image_pages(r.entry);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->type, EfiLoaderCode);
    EXPECT_EQ(image->pages, 320 * KiB / 4096) << "the size rounded up to 64 KiB";

    // Handed over: the image, the tree, the exit map and the reservation table; the zstd
    // workspace is gone and nothing reached the firmware after the exit.
    EXPECT_EQ(firmware.allocated_pages().size(), 2u);
    auto *memreserve = static_cast<const uint8_t *>(firmware.config_table(QUARN_EFI_MEMRESERVE_ENTRY_GUID));
    ASSERT_NE(memreserve, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(memreserve, memreserve + 16), std::vector<uint8_t>(16, 0));
    EXPECT_NE(firmware.config_table(QUARN_EFI_EXIT_MMAP_GUID), nullptr);
    EXPECT_TRUE(firmware.calls_after_exit().empty());
    EXPECT_TRUE(firmware.console_text().empty()) << "nothing prints at the default threshold";
}

// ---- the placement seed ---------------------------------------------------------------------

struct seed_case {
    const char *name;
    bool nokaslr;
    bool rng;
    bool rng_fails;
    int32_t threshold;
    std::vector<std::string> messages;
    uint64_t alignment;          // the image address is a multiple of it
    bool seed_written;           // the tree gets "kaslr-seed"
    std::vector<uint64_t> draws;  // lengths asked of GetRNG
};
void PrintTo(const seed_case &c, std::ostream *out) { *out << c.name; }

class entry_seed : public entry_test, public ::testing::WithParamInterface<seed_case> {};

// A failed draw turns randomisation off for the tree too, but the alignment chosen before it
// stays 64 KiB; "nokaslr" draws nothing and aligns to 2 MiB.
TEST_P(entry_seed, SeedDecidesAlignmentAndKaslrSeed)
{
    const seed_case &c = GetParam();
    kaslr_disabled = c.nokaslr;
    message_threshold = c.threshold;
    // The placement seed, the seed table's 32 bytes, then the tree's "kaslr-seed".
    std::vector<uint8_t> random = {1, 2, 3, 4};
    random.insert(random.end(), 32, 0x5A);
    random.insert(random.end(), {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80});
    if (c.rng) {
        firmware.install_rng();
        firmware.queue_random_bytes(random);
    }
    if (c.rng_fails)
        firmware.fail(sim::service::GetRNG, EFI_DEVICE_ERROR, 1, sim::forever);

    boot_outcome outcome = boot();
    ASSERT_TRUE(outcome.entered);
    std::vector<std::string> lines = console_lines(firmware);
    EXPECT_EQ(lines, c.messages);
    EXPECT_EQ(outcome.registers.entry % c.alignment, 0u);
    if (c.alignment == 64 * KiB) {
        // Without a seed the last slot is taken; in this map it is not 2 MiB aligned.
        EXPECT_NE(outcome.registers.entry % (2 * MiB), 0u);
    }
    auto seed = property(reinterpret_cast<const void *>(outcome.registers.x0), "/chosen", "kaslr-seed");
    EXPECT_EQ(seed.has_value(), c.seed_written);
    if (c.seed_written) {
        EXPECT_EQ(*seed, std::vector<uint8_t>(random.end() - 8, random.end())) << "drawn after the seed table's bytes";
    }
    std::vector<uint64_t> draws;
    for (const sim::rng_call &call : firmware.rng_calls())
        draws.push_back(call.length);
    if (!c.rng_fails) {
        EXPECT_EQ(draws, c.draws);
    }
    EXPECT_EQ(kaslr_disabled, c.nokaslr || !c.rng || c.rng_fails);
}

const std::vector<std::string> decompressing = {"Decompressing Quarn Kernel..."};
std::vector<std::string> info_lines(std::vector<std::string> middle)
{
    std::vector<std::string> lines = decompressing;
    lines.insert(lines.end(), middle.begin(), middle.end());
    for (const char *line : {"Generating empty DTB", "Exiting boot services..."})
        lines.push_back(line);
    return lines;
}

INSTANTIATE_TEST_SUITE_P(
    cases, entry_seed,
    ::testing::Values(
        seed_case{"random_seed", false, true, false, 5, {}, 64 * KiB, true, {4, 32, 8}},
        seed_case{"nokaslr", true, true, false, 7, info_lines({"KASLR disabled on kernel command line"}), 2 * MiB,
                  false, {32}},
        seed_case{"no_rng_protocol_is_quiet", false, false, false, 5, {}, 64 * KiB, false, {}},
        seed_case{"no_rng_protocol_at_debug", false, false, false, 7, info_lines({"EFI_RNG_PROTOCOL unavailable"}),
                  64 * KiB, false, {}},
        // Information is level 6: hidden at threshold 6.
        seed_case{"nokaslr_at_threshold_6", true, true, false, 6, {}, 2 * MiB, false, {32}},
        seed_case{"no_rng_protocol_at_threshold_6", false, false, false, 6, {}, 64 * KiB, false, {}},
        seed_case{"rng_failure_is_an_error", false, true, true, 5,
                  {"ERROR: efi_get_random_bytes() failed (0x8000000000000007)",
                   "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable"},
                  64 * KiB, false, {}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- failures of the entry ------------------------------------------------------------------

struct entry_failure {
    const char *name;
    std::function<void(entry_test &)> inject;
    EFI_STATUS status;
    std::vector<std::string> messages;  // a trailing "*" matches any rest of the line
    std::vector<sim::service> last_releases;  // the release calls that end the run, in order
};
void PrintTo(const entry_failure &c, std::ostream *out) { *out << c.name; }

class entry_failures : public entry_test, public ::testing::WithParamInterface<entry_failure> {};

// Every failure returns its status with everything the entry and the handoff held released,
// the image or workspace pages before the command line; only configuration tables installed
// on the way stay. The errors are of level 3, so they print at threshold 4.
TEST_P(entry_failures, ReleaseWhatTheyHeldAndReturnTheirStatus)
{
    const entry_failure &f = GetParam();
    f.inject(*this);
    message_threshold = 4;

    boot_outcome outcome = boot();
    ASSERT_FALSE(outcome.entered);
    EXPECT_EQ(outcome.status, f.status);
    std::vector<std::string> lines = console_lines(firmware);
    ASSERT_EQ(lines.size(), f.messages.size()) << ::testing::PrintToString(lines);
    for (size_t i = 0; i < lines.size(); i++) {
        const std::string &expected = f.messages[i];
        if (!expected.empty() && expected.back() == '*')
            EXPECT_EQ(lines[i].substr(0, expected.size() - 1), expected.substr(0, expected.size() - 1));
        else
            EXPECT_EQ(lines[i], expected);
    }
    EXPECT_TRUE(firmware.allocated_pages().empty());
    EXPECT_TRUE(loose_pool(firmware).empty()) << "the command line and every record are freed";
    EXPECT_EQ(firmware.bad_frees(), 0u);

    std::vector<sim::service> releases;
    for (sim::service call : firmware.call_log())
        if (call == sim::service::FreePages || call == sim::service::FreePool)
            releases.push_back(call);
    ASSERT_GE(releases.size(), f.last_releases.size());
    EXPECT_EQ(std::vector<sim::service>(releases.end() - f.last_releases.size(), releases.end()), f.last_releases);
}

std::vector<uint8_t> corrupt_checksum(std::vector<uint8_t> payload)
{
    payload[payload.size() - 5] ^= 0xFF;  // the frame's last byte: its content checksum
    return payload;
}

std::vector<uint8_t> claim_size(std::vector<uint8_t> payload, uint32_t size)
{
    for (int i = 0; i < 4; i++)
        payload[payload.size() - 4 + i] = uint8_t(size >> (8 * i));
    return payload;
}

constexpr sim::service pages_freed = sim::service::FreePages, pool_freed = sim::service::FreePool;

INSTANTIATE_TEST_SUITE_P(
    cases, entry_failures,
    ::testing::Values(
        entry_failure{"loaded_image_missing",
                      [](entry_test &t) { t.firmware.fail(sim::service::HandleProtocol, EFI_UNSUPPORTED); },
                      EFI_UNSUPPORTED, {"ERROR: Failed to locate parent's loaded image protocol"}, {}},
        entry_failure{"command_line_fails",
                      [](entry_test &t) { t.firmware.fail(sim::service::AllocatePool, EFI_OUT_OF_RESOURCES); },
                      EFI_OUT_OF_RESOURCES, {"ERROR: getting command line via LOADED_IMAGE_PROTOCOL"}, {}},
        entry_failure{"workspace_refused",
                      [](entry_test &t) { t.firmware.fail(sim::service::AllocatePages, EFI_OUT_OF_RESOURCES); },
                      EFI_OUT_OF_RESOURCES, {}, {pool_freed}},
        entry_failure{"no_slot_for_the_image",
                      [](entry_test &t) {
                          sim::install_carried_payload(
                              claim_size(sim::make_payload(t.kernel.data(), t.kernel.size()), 0xC0000000), 0);
                      },
                      EFI_OUT_OF_RESOURCES, {"ERROR: Failed to allocate memory"}, {pages_freed, pool_freed}},
        entry_failure{"corrupt_payload",
                      [](entry_test &t) {
                          sim::install_carried_payload(
                              corrupt_checksum(sim::make_payload(t.kernel.data(), t.kernel.size())), 0);
                      },
                      EFI_LOAD_ERROR, {"ERROR: ZSTD-decompression failed with status *"}, {pages_freed, pool_freed}},
        entry_failure{"handoff_fails", [](entry_test &t) { t.firmware.refuse_exit_boot_services(2); },
                      EFI_LOAD_ERROR, {"ERROR: Exit boot services failed.", closing},
                      {pages_freed, pages_freed, pool_freed}}),  // the tree, the image, the line
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(entry_test, FailedHandoffLeavesTheTablesInstalledOnTheWay)
{
    firmware.refuse_exit_boot_services(2);
    ASSERT_FALSE(boot().entered);
    EXPECT_NE(firmware.config_table(QUARN_EFI_MEMRESERVE_ENTRY_GUID), nullptr);
    EXPECT_NE(firmware.config_table(QUARN_EFI_EXIT_MMAP_GUID), nullptr) << "a refused exit keeps its map";
}

// ---- the image's protection --------------------------------------------------------------------

constexpr uint64_t CODE_SIZE = 64 * KiB;  // as the fixture installs the payload

// A protected image: the memory-attribute protocol, and the image pages reported non-executable
// or not. image and image_bytes are the placed image's pages once placement has run.
class protected_image : public entry_test {
public:
    EFI_PHYSICAL_ADDRESS image = 0;
    uint64_t image_bytes = 0;

    void protect(bool allocated_non_executable)
    {
        firmware.install_memory_attribute_protocol();
        // The image's pages come from the second AllocatePages, after the zstd workspace's.
        firmware.after_call(sim::service::AllocatePages, [this, allocated_non_executable] {
            for (const sim::page_allocation &pages : firmware.allocated_pages())
                if (pages.type == EfiLoaderCode)
                    image = pages.address, image_bytes = pages.pages * 4096;
            if (allocated_non_executable)
                firmware.preset_memory_attributes(image, image_bytes, EFI_MEMORY_XP);
        }, 2);
    }

    // The attributes each image page holds, compared with code and data values.
    void expect_image_attributes(uint64_t code, uint64_t data, uint64_t data_end) const
    {
        ASSERT_NE(image_bytes, 0u);
        for (uint64_t page = image; page < image + image_bytes; page += 4096) {
            uint64_t expected = page < image + CODE_SIZE ? code : page < image + data_end ? data : 0;
            ASSERT_EQ(firmware.memory_attributes(page), expected) << std::hex << page - image;
        }
    }

    unsigned clears_of(uint64_t attribute) const
    {
        unsigned count = 0;
        for (const sim::attribute_call &call : firmware.attribute_calls())
            count += call.which == sim::service::ClearMemoryAttributes && call.attributes == attribute;
        return count;
    }
};

// The kernel is entered with its code read-only and its data non-executable, over whole pages
// although the image is not a whole number of them; nothing is undone on the way in.
TEST_F(protected_image, BootEntersAProtectedImage)
{
    protect(false);
    uint64_t data_end = (kernel.size() + 4095) / 4096 * 4096;

    ASSERT_TRUE(boot().entered);
    EXPECT_EQ(firmware.attribute_calls().at(0).length, data_end);
    expect_image_attributes(EFI_MEMORY_RO, EFI_MEMORY_XP, data_end);
    EXPECT_EQ(clears_of(EFI_MEMORY_RO), 0u);
    EXPECT_TRUE(firmware.console_text().empty());
}

struct protected_failure {
    const char *name;
    std::function<void(sim::sim_firmware &)> inject;  // armed once the image's protection begins
    std::string message;
};
void PrintTo(const protected_failure &c, std::ostream *out) { *out << c.name; }

class protected_image_failures : public protected_image,
                                 public ::testing::WithParamInterface<std::tuple<protected_failure, bool>> {};

// A failure behind the protection gives the image pages back without the RO and XP it set:
// cleared right before the pages are freed, whichever half protection had to change.
TEST_P(protected_image_failures, GiveThePagesBackWithoutTheProtection)
{
    const auto &[f, allocated_non_executable] = GetParam();
    protect(allocated_non_executable);
    firmware.after_call(sim::service::GetMemoryAttributes, [&] { f.inject(firmware); });
    message_threshold = 4;

    boot_outcome outcome = boot();
    ASSERT_FALSE(outcome.entered);
    EXPECT_EQ(outcome.status, EFI_LOAD_ERROR);
    EXPECT_EQ(console_lines(firmware), (std::vector<std::string>{f.message, closing}));

    // Protection had taken effect; undone, with only the freeing of the pages and the command
    // line behind it.
    EXPECT_EQ(clears_of(EFI_MEMORY_RO), 1u);
    EXPECT_EQ(clears_of(EFI_MEMORY_XP), 1u) << "the code made executable, or the data's XP undone";
    const std::vector<sim::service> &calls = firmware.call_log();
    auto last_clear = std::find(calls.rbegin(), calls.rend(), sim::service::ClearMemoryAttributes);
    EXPECT_EQ(std::vector<sim::service>(calls.rbegin(), last_clear),
              (std::vector<sim::service>{sim::service::FreePool, sim::service::FreePages}));
    expect_image_attributes(0, allocated_non_executable ? EFI_MEMORY_XP : 0, image_bytes);
    EXPECT_TRUE(firmware.allocated_pages().empty());
    EXPECT_EQ(firmware.bad_frees(), 0u);
}

const std::string exit_failed = "ERROR: Exit boot services failed.";

INSTANTIATE_TEST_SUITE_P(
    cases, protected_image_failures,
    ::testing::Combine(
        ::testing::Values(
            protected_failure{"tree_pages_refused",
                              [](sim::sim_firmware &f) { f.fail(sim::service::AllocatePages, EFI_OUT_OF_RESOURCES); },
                              "ERROR: Unable to allocate memory for new device tree."},
            // The first pool after the tree's pages is the exit map's record.
            protected_failure{"exit_map_refused",
                              [](sim::sim_firmware &f) {
                                  f.after_call(sim::service::AllocatePages, [&f] {
                                      f.fail(sim::service::AllocatePool, EFI_OUT_OF_RESOURCES);
                                  });
                              },
                              exit_failed},
            protected_failure{"exit_key_refused_twice", [](sim::sim_firmware &f) { f.refuse_exit_boot_services(2); },
                              exit_failed},
            protected_failure{"exit_refused",
                              [](sim::sim_firmware &f) { f.refuse_exit_boot_services(1, EFI_DEVICE_ERROR); },
                              exit_failed}),
        ::testing::Bool()),
    [](const auto &info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) ? "_allocated_non_executable" : "_allocated_executable");
    });

// Attributes that cannot be cleared only warn: the failure's status still comes back, and the
// pages are still freed.
TEST_F(protected_image, AFailedRestoreOnlyWarns)
{
    protect(false);  // protection itself clears nothing here
    firmware.fail(sim::service::ClearMemoryAttributes, EFI_DEVICE_ERROR, 1, 2);
    firmware.refuse_exit_boot_services(2);

    boot_outcome outcome = boot();
    ASSERT_FALSE(outcome.entered);
    EXPECT_EQ(outcome.status, EFI_LOAD_ERROR);
    const std::string warning = "WARNING: Failed to restore memory attributes of image region";
    EXPECT_EQ(console_lines(firmware), (std::vector<std::string>{exit_failed, closing, warning, warning}));
    EXPECT_TRUE(firmware.allocated_pages().empty());
}

// ---- the memory-reservation table -------------------------------------------------------------

struct memreserve_failure {
    const char *name;
    sim::service fails;
    unsigned nth;
    std::string message;
};
void PrintTo(const memreserve_failure &c, std::ostream *out) { *out << c.name; }

class memreserve_failures : public entry_test, public ::testing::WithParamInterface<memreserve_failure> {};

// Without the table the boot goes on; a record that could not be installed is freed.
TEST_P(memreserve_failures, AreReportedAndTheBootGoesOn)
{
    const memreserve_failure &c = GetParam();
    // Before the reservation's, only the display table is allocated, installed and (without a
    // graphics output) removed again.
    firmware.fail(c.fails, EFI_OUT_OF_RESOURCES, c.nth);
    message_threshold = 4;  // errors are level 3
    boot_outcome outcome = run_boot([&] {
        return run_boot_sequence(firmware.image_handle(), &firmware.loaded_image(), 0x40000000, "").code;
    });
    ASSERT_TRUE(outcome.entered);
    EXPECT_EQ(console_lines(firmware), std::vector<std::string>{c.message});
    EXPECT_EQ(firmware.config_table(QUARN_EFI_MEMRESERVE_ENTRY_GUID), nullptr);
    for (const sim::pool_allocation &pool : loose_pool(firmware))
        EXPECT_NE(pool.size, sizeof(memreserve_entry)) << "the record is not left behind";
}

INSTANTIATE_TEST_SUITE_P(
    cases, memreserve_failures,
    ::testing::Values(memreserve_failure{"record_refused", sim::service::AllocatePool, 2,
                                         "ERROR: Failed to allocate memreserve entry!"},
                      memreserve_failure{"install_refused", sim::service::InstallConfigurationTable, 3,
                                         "ERROR: Failed to install memreserve config table!"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- the runtime-properties table ---------------------------------------------------------------

// Only a table without SetVirtualAddressMap changes the switch, and only ever to 1; its Version
// and Length are not looked at.
TEST_F(entry_test, RuntimePropertiesTableCanOnlyTurnTheVirtualMapOff)
{
    constexpr uint32_t set_virtual_address_map = 0x80;
    struct {
        const char *name;
        bool table;
        uint32_t supported;
        uint8_t before;
        uint8_t after;
    } cases[] = {
        {"no table, map on", false, 0, 0, 0},
        {"no table, map off", false, 0, 1, 1},
        {"advertised, map on", true, set_virtual_address_map, 0, 0},
        {"advertised, map off", true, 0xFFFFFFFF, 1, 1},
        {"not advertised", true, ~set_virtual_address_map, 0, 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        EFI_RT_PROPERTIES_TABLE props = {0xFFFF, 0, c.supported};
        firmware.install_config_table(EFI_RT_PROPERTIES_TABLE_GUID, c.table ? &props : nullptr);
        no_virtual_map = c.before;
        check_runtime_properties();
        EXPECT_EQ(no_virtual_map, c.after);
    }
}

}  // namespace
