// The initial RAM disk: the firmware's provider on the media path, the fallback to "initrd="
// files, the measurement and the table, and every failure with what it releases.
#include "features/initrd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "features/file_loading.h"
#include "firmware/console.h"
#include "firmware/little_endian.h"
#include "firmware/pages.h"
#include "options/switches.h"
#include "tests/boot/handoff_test_support.h"
#include "tests/features/file_test_support.h"
#include "tests/sim/sim_firmware.h"

namespace {

using namespace file_test;
using handoff_test::console_lines;
using sim::service;
using sim::sim_file;
using sim::sim_firmware;

using lines = std::vector<std::string>;

// Runs load_initrd_image against a simulated firmware and judges it by what remains: the installed
// table, the memory it points to, the console lines and the leftover allocations. A test arranges
// the firmware first (provider, options, injected failures), then calls load(), then reads the
// result back through installed() and disk_bytes(). The parameterized suites share the initrd_test
// fixture and differ in their case tables, so a new situation is usually a new row.
constexpr uint64_t all_ones = ~0ull;
// Both limits are inclusive addresses, 512 MiB - 1 and 1 GiB - 1, so the tests compare the last
// byte, base + size - 1. The disk is 0x301001 bytes: at base 0x3FCFE000 its last byte is
// 0x3FFFF000, which still fits.
constexpr uint64_t soft_limit = 0x1FFFFFFF, hard_limit = 0x3FFFFFFF;
constexpr uint32_t initrd_event_tag = 0x8F3B22EC;

// Spelled out as raw bytes and not taken from initrd_media_path, so a change in that structure's
// layout or padding shows as a difference. The provider is installed under these bytes too, so the
// firmware route finds it only while the two agree.
const bytes media_path = {0x04, 0x03, 0x14, 0x00, 0x27, 0xE4, 0x68, 0x55, 0xFC, 0x68, 0x3D, 0x4F,
                          0xAC, 0x74, 0xCA, 0x55, 0x52, 0x31, 0xCC, 0x68, 0x7F, 0xFF, 0x04, 0x00};

// That is 3149825 bytes, 769 pages of 4096 and one byte more, so a size rounded to whole pages
// fails the comparison with disk.size().
const bytes disk = content(3 * 1024 * 1024 + 4097, 0x31);  // odd-sized, a few MiB
const bytes file_a = content(10, 0x41), file_b = content(70000, 0x42);

void offer_disk(sim_firmware &f, const sim::load_file2_provider &provider = {disk})
{
    f.install_load_file2(media_path, provider);
}

TEST(initrd_media_path_bytes, AreTheVendorMediaNodeAndTheEndNode)
{
    ASSERT_EQ(sizeof(initrd_media_path), media_path.size());
    EXPECT_EQ(std::memcmp(&initrd_media_path, media_path.data(), media_path.size()), 0);
}

class initrd_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        message_threshold = 7;
        fw.install_file_system({{u"a", {file_a}}, {u"b", {file_b}}, {u"empty", {}}}, fw.loaded_image().DeviceHandle);
    }

    EFI_STATUS load(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, initrd_table **table = nullptr)
    {
        return load_initrd_image(loaded_image, soft_limit, hard_limit, table).code;
    }

    // Null when no table is installed under the GUID. Tests assert on it before disk_bytes() or
    // expect_measured_disk(), which both follow the pointer unchecked.
    const initrd_table *installed() const
    {
        return static_cast<const initrd_table *>(fw.config_table(QUARN_EFI_INITRD_MEDIA_GUID));
    }

    bytes disk_bytes() const
    {
        auto *base = reinterpret_cast<const uint8_t *>(installed()->base);
        return bytes(base, base + installed()->size);
    }

    // The one measurement made: over the whole disk, as event 0 in PCR 9.
    void expect_measured_disk() const
    {
        ASSERT_EQ(fw.measurement_calls().size(), 1u);
        const sim::measurement_call &call = fw.measurement_calls()[0];
        EXPECT_EQ(call.data, installed()->base);
        EXPECT_EQ(call.data_length, installed()->size);
        // The reads below end at byte 21, so 22 bytes is the least that may be indexed. In the
        // packed TCG2 event the PCR index follows two 32-bit sizes and a 16-bit version, 4 + 4 + 2
        // = 10; the 32-bit event type comes next, and the event data starts at 18.
        ASSERT_GE(call.event.size(), 22u);
        EXPECT_EQ(read_le32(&call.event[10]), 9u);
        EXPECT_EQ(read_le32(&call.event[18]), initrd_event_tag);
    }

    sim_firmware fw;
};

// The provider's disk, in pages below the hard limit, measured, then described by the table; an
// "initrd=" option beside it opens no file.
TEST_F(initrd_test, FirmwareRouteLoadsMeasuresAndInstallsTheDisk)
{
    offer_disk(fw);
    fw.install_measurement_protocol(sim::measurement_protocol::tpm);
    fw.set_load_options("initrd=a");
    initrd_table *table = nullptr;

    ASSERT_EQ(load(&fw.loaded_image(), &table), EFI_SUCCESS);
    ASSERT_NE(installed(), nullptr);
    EXPECT_EQ(table, installed());
    EXPECT_EQ(installed()->base % ALLOC_GRANULE, 0u);
    EXPECT_EQ(installed()->size, disk.size());
    EXPECT_LE(installed()->base + installed()->size - 1, hard_limit);
    EXPECT_EQ(disk_bytes(), disk);
    expect_measured_disk();
    EXPECT_EQ(console_lines(fw),
              (lines{"Loaded initrd from QUARN_EFI_INITRD_MEDIA_GUID device path", "Measured initrd data into PCR 9"}));
    EXPECT_TRUE(fw.opened_names().empty());

    // The provider is asked with the rest of the path behind its vendor node: a size probe, then
    // the load into the pages.
    const auto *path_end = reinterpret_cast<const uint8_t *>(&initrd_media_path) + sizeof(VENDOR_DEVICE_PATH);
    ASSERT_EQ(fw.load_file_calls().size(), 2u);
    for (const sim::load_file_call &call : fw.load_file_calls()) {
        // Addresses are compared, not bytes: locating the provider moves the path pointer past the
        // matched node, and that same pointer must be handed on.
        EXPECT_EQ(call.file_path, path_end);
        EXPECT_EQ(call.boot_policy, 0);
    }
    EXPECT_EQ(fw.load_file_calls()[0].size, 0u);
    EXPECT_EQ(fw.load_file_calls()[0].buffer, nullptr);
    EXPECT_EQ(fw.load_file_calls()[1].buffer, reinterpret_cast<void *>(installed()->base));

    // Table and pages now belong to the kernel.
    ASSERT_EQ(fw.allocated_pool().size(), 1u);
    EXPECT_EQ(fw.allocated_pool()[0].type, EfiLoaderData);
    EXPECT_EQ(fw.allocated_pool()[0].size, sizeof(initrd_table));
    EXPECT_EQ(fw.allocated_pages().size(), 1u);
}

struct fallback_case {
    const char *name;
    std::function<void(sim_firmware &)> arrange;
};
// GoogleTest finds this through the type of its argument, so it must stay in the struct's
// namespace. Without it a failing case would be printed as raw bytes.
void PrintTo(const fallback_case &c, std::ostream *out) { *out << c.name; }

class files_fallback : public initrd_test, public ::testing::WithParamInterface<fallback_case> {};

// With no provider, or none that finds pages, the "initrd=" files are the disk: one buffer below
// the soft limit, one measurement over all of it, one table.
TEST_P(files_fallback, LoadsEveryInitrdFileAsOneDisk)
{
    GetParam().arrange(fw);
    fw.install_measurement_protocol(sim::measurement_protocol::tpm);
    fw.set_load_options("initrd=a initrd=b");

    ASSERT_EQ(load(&fw.loaded_image()), EFI_SUCCESS);
    ASSERT_NE(installed(), nullptr);
    // The files are joined in option order without padding: 70010 bytes in all, with the first
    // byte of file_b at offset 10.
    EXPECT_EQ(disk_bytes(), file_a + file_b);
    EXPECT_LE(installed()->base + installed()->size - 1, soft_limit);
    expect_measured_disk();
    EXPECT_EQ(console_lines(fw), (lines{"Loaded initrd from command line option", "Measured initrd data into PCR 9"}));
}

INSTANTIATE_TEST_SUITE_P(
    routes, files_fallback,
    ::testing::Values(fallback_case{"no_provider", [](sim_firmware &) {}},
                      fallback_case{"provider_without_pages",
                                    [](sim_firmware &f) {
                                        offer_disk(f);
                                        // EFI_NOT_FOUND from the page allocation is treated like a
                                        // missing provider, which is what opens the file route.
                                        // Only the provider's allocation may fail here, since the
                                        // file route then needs pages of its own.
                                        // EFI_OUT_OF_RESOURCES at the same point ends the load
                                        // instead, as no_room_for_the_disk shows.
                                        f.fail(service::AllocatePages, EFI_NOT_FOUND);
                                    }}),
    [](const auto &info) { return std::string(info.param.name); });

struct no_disk_case {
    const char *name;
    std::string options;
    // May be null; the test checks before the call, since calling an empty std::function throws.
    std::function<void(sim_firmware &)> arrange;
    bool without_loaded_image;
    lines messages;
};
void PrintTo(const no_disk_case &c, std::ostream *out) { *out << c.name; }

class no_disk : public initrd_test, public ::testing::WithParamInterface<no_disk_case> {};

// No disk is no failure: success, nothing installed, measured or left allocated.
TEST_P(no_disk, IsASuccessWithNothingInstalled)
{
    const no_disk_case &c = GetParam();
    fw.install_measurement_protocol(sim::measurement_protocol::tpm);
    fw.set_load_options(c.options);
    if (c.arrange)
        c.arrange(fw);
    // Leftovers are compared with this state and not with empty lists, because arranging the
    // firmware may itself have allocated.
    const handoff_test::ledger before = handoff_test::take_ledger(fw);

    EXPECT_EQ(load(c.without_loaded_image ? nullptr : &fw.loaded_image()), EFI_SUCCESS);
    EXPECT_EQ(installed(), nullptr);
    EXPECT_TRUE(fw.measurement_calls().empty());
    EXPECT_EQ(console_lines(fw), c.messages);
    EXPECT_TRUE(handoff_test::same_pages(fw.allocated_pages(), before.pages));
    EXPECT_TRUE(handoff_test::same_pool(fw.allocated_pool(), before.pool));
    EXPECT_EQ(fw.open_files(), 0u);
}

// Success does not imply a silent console: the last row gives the image a new handle without a
// file system, which prints an error and still counts as no disk. Two empty files add up to size
// 0, so no table is installed for them either.
INSTANTIATE_TEST_SUITE_P(
    cases, no_disk,
    ::testing::Values(
        no_disk_case{"no_provider_and_no_option", "quiet", nullptr, false, {}},
        no_disk_case{"noinitrd_asks_no_provider",
                     "initrd=a",
                     [](sim_firmware &f) {
                         offer_disk(f);
                         no_initrd = 1;
                         // A size probe whose answer was then dropped would leave nothing for the
                         // other checks to see, so the call itself is made a failure.
                         f.after_call(service::LoadFile, [] { ADD_FAILURE() << "the provider was asked"; });
                     },
                     false,
                     {}},
        no_disk_case{"no_loaded_image_tries_no_file", "", nullptr, true, {}},
        no_disk_case{"only_empty_files", "initrd=empty initrd=empty", nullptr, false, {}},
        no_disk_case{"boot_device_without_file_system", "initrd=a",
                     [](sim_firmware &f) { f.loaded_image().DeviceHandle = f.create_handle(); }, false,
                     {"ERROR: Failed to handle fs_proto"}}),
    [](const auto &info) { return std::string(info.param.name); });

struct failure_case {
    const char *name;
    // Called unchecked, unlike its counterpart in no_disk_case, so a row with nothing to arrange
    // passes an empty lambda and not nullptr.
    std::function<void(sim_firmware &)> arrange;
    std::string options;
    // These lines carry the exact status, which the test body compares only with EFI_SUCCESS. The
    // top bit marks an error and the low bits hold the code: 0x8000000000000009 is
    // EFI_OUT_OF_RESOURCES, code 9.
    lines messages;
};
void PrintTo(const failure_case &c, std::ostream *out) { *out << c.name; }

class initrd_failures : public initrd_test, public ::testing::WithParamInterface<failure_case> {};

// Every failure is reported with its status and leaves nothing installed or allocated; a
// failure of the firmware route other than EFI_NOT_FOUND tries no file.
TEST_P(initrd_failures, AreReportedAndReleaseEverything)
{
    const failure_case &c = GetParam();
    fw.set_load_options(c.options);
    c.arrange(fw);
    const handoff_test::ledger before = handoff_test::take_ledger(fw);

    EFI_STATUS status = load(&fw.loaded_image());
    EXPECT_NE(status, EFI_SUCCESS);
    EXPECT_EQ(console_lines(fw), c.messages);
    EXPECT_EQ(installed(), nullptr);
    EXPECT_TRUE(handoff_test::same_pages(fw.allocated_pages(), before.pages));
    EXPECT_TRUE(handoff_test::same_pool(fw.allocated_pool(), before.pool));
    EXPECT_EQ(fw.bad_frees(), 0u);
    EXPECT_EQ(fw.open_files(), 0u);
    // The option string doubles as the mark of a row that must not reach the file route. A new row
    // with exactly this string gets the check; missing_file does open a file, and its longer
    // string keeps it out.
    if (c.options == "initrd=a") {
        EXPECT_TRUE(fw.opened_names().empty()) << "no file is tried";
    }
}

const bytes no_file_path = volume_nodes(3) + end_node();

// The provider rows follow the order of the firmware route: find the provider, get its protocol,
// probe the size, allocate pages, load, then allocate and install the table. The later the
// failure, the more there is to release.
INSTANTIATE_TEST_SUITE_P(
    rows, initrd_failures,
    ::testing::Values(
        failure_case{"provider_lookup",
                     [](sim_firmware &f) {
                         offer_disk(f);
                         f.fail(service::LocateDevicePath, EFI_DEVICE_ERROR);
                     },
                     "initrd=a",
                     {"ERROR: Failed to load initrd: 0x8000000000000007"}},
        failure_case{"provider_without_the_protocol",
                     [](sim_firmware &f) {
                         offer_disk(f);
                         f.fail(service::HandleProtocol, EFI_UNSUPPORTED);
                     },
                     "initrd=a",
                     {"ERROR: Failed to load initrd: 0x8000000000000003"}},
        failure_case{"size_probe_answers_success",
                     [](sim_firmware &f) {
                         offer_disk(f);
                         // A probe without a buffer is expected to be refused with
                         // EFI_BUFFER_TOO_SMALL, which comes with the size. Success is therefore
                         // no usable answer and ends as EFI_LOAD_ERROR, code 1.
                         f.fail(service::LoadFile, EFI_SUCCESS);
                     },
                     "initrd=a",
                     {"ERROR: Failed to load initrd: 0x8000000000000001"}},
        failure_case{"no_room_for_the_disk",
                     [](sim_firmware &f) {
                         offer_disk(f);
                         f.fail(service::AllocatePages, EFI_OUT_OF_RESOURCES);
                     },
                     "initrd=a",
                     {"ERROR: Failed to load initrd: 0x8000000000000009"}},
        failure_case{"load_into_the_pages",
                     [](sim_firmware &f) {
                         offer_disk(f);
                         // The 2 picks the second LoadFile call, when the probe has passed and the
                         // pages exist, so they have to be freed. The provider's own code 7 is
                         // reported as EFI_LOAD_ERROR, code 1.
                         f.fail(service::LoadFile, EFI_DEVICE_ERROR, 2);
                     },
                     "initrd=a",
                     {"ERROR: Failed to load initrd: 0x8000000000000001"}},
        failure_case{"load_reports_more_than_was_probed",
                     [](sim_firmware &f) { offer_disk(f, {disk, disk.size() + 1}); }, "initrd=a",
                     {"ERROR: Failed to load initrd: 0x8000000000000001"}},
        failure_case{"table_pool",
                     [](sim_firmware &f) {
                         offer_disk(f);
                         f.fail(service::AllocatePool, EFI_OUT_OF_RESOURCES);
                     },
                     "",
                     {"Loaded initrd from QUARN_EFI_INITRD_MEDIA_GUID device path",
                      "ERROR: Failed to load initrd: 0x8000000000000009"}},
        failure_case{"table_installation",
                     [](sim_firmware &f) {
                         offer_disk(f);
                         f.fail(service::InstallConfigurationTable, EFI_OUT_OF_RESOURCES);
                     },
                     "",
                     {"Loaded initrd from QUARN_EFI_INITRD_MEDIA_GUID device path",
                      "ERROR: Failed to load initrd: 0x8000000000000009"}},
        failure_case{"missing_file", [](sim_firmware &) {}, "initrd=a initrd=missing",
                     {"ERROR: Failed to open file: missing", "ERROR: Failed to load initrd: 0x800000000000000e"}},
        failure_case{"text_path_to_a_volume_without_file",
                     [](sim_firmware &f) {
                         // The file system's handle carries the same bytes that the text converts
                         // to, so the volume is found. What is left of the path is the end node,
                         // type 0x7f and subtype 0xff, where a file-path node is needed.
                         f.install_device_path(no_file_path, f.install_file_system({}));
                         f.install_device_path_from_text();
                         f.add_text_device_path(u"Pci(0x3,0x0)", no_file_path);
                     },
                     "initrd=Pci(0x3,0x0)",
                     {"WARNING: Unexpected device path node type: (7f, ff)",
                      "ERROR: Failed to load initrd: 0x8000000000000001"}}),
    [](const auto &info) { return std::string(info.param.name); });

// A measurement that fails has warned on its own; the table is installed all the same.
TEST_F(initrd_test, FailedMeasurementDoesNotStopTheTable)
{
    offer_disk(fw);
    fw.install_measurement_protocol(sim::measurement_protocol::tpm);
    // The warning takes the place of the "Measured initrd data" line and shows this status as code
    // 7, while the load itself still returns EFI_SUCCESS.
    fw.fail(service::HashLogExtendEvent, EFI_DEVICE_ERROR);

    ASSERT_EQ(load(&fw.loaded_image()), EFI_SUCCESS);
    ASSERT_NE(installed(), nullptr);
    EXPECT_EQ(console_lines(fw), (lines{"Loaded initrd from QUARN_EFI_INITRD_MEDIA_GUID device path",
                                        "WARNING: Failed to measure data for event 0: 0x8000000000000007"}));
}

}  // namespace
