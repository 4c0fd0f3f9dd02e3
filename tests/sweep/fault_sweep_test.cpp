// Whole boots replayed with each firmware call of a clean boot failing in turn, with a device or
// resource error and with EFI_INVALID_PARAMETER. Every replay must either enter the kernel with
// consistent tables, or return a failure to the firmware having said why and released what it
// held; never crash, hang or trip a sanitizer.
#include <gtest/gtest.h>

#include <libfdt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include <unistd.h>

#include "boot/entry.h"
#include "boot/handoff.h"
#include "boot/product_globals.h"
#include "features/initrd.h"
#include "firmware/kernel_tables.h"
#include "firmware/system_table.h"
#include "options/switches.h"
#include "tests/features/event_log_test_support.h"
#include "tests/sim/carried_payload.h"
#include "tests/sweep/replay.h"
#include "uefi/config_table_guids.h"
#include "uefi/tcg.h"
#include "uefi/variables.h"

namespace {

using bytes = std::vector<uint8_t>;
using sim::service;
using sweep::replay;
using sweep::run_report;
using sweep::scenario;

constexpr uint64_t KiB = 0x400;
constexpr unsigned time_limit_seconds = 20;

const EFI_STATUS failing_statuses[] = {EFI_DEVICE_ERROR, EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER};

const char *status_name(EFI_STATUS status)
{
    switch (status) {
    case EFI_DEVICE_ERROR: return "EFI_DEVICE_ERROR";
    case EFI_OUT_OF_RESOURCES: return "EFI_OUT_OF_RESOURCES";
    case EFI_INVALID_PARAMETER: return "EFI_INVALID_PARAMETER";
    default: return "another status";
    }
}

// ---- what the firmware offers --------------------------------------------------------------

bytes make_kernel()
{
    bytes kernel(200 * KiB + 123);
    for (size_t i = 0; i < kernel.size(); i++)
        kernel[i] = uint8_t(i % 251 < 64 ? (i * 2654435761u) >> 13 : i / 4096);
    return kernel;
}

// A crypto-agile log: the TCG Spec ID event, then two events.
sim::event_log tpm_event_log()
{
    return event_log_test::agile_log(event_log_test::spec_id_event(),
                                     {event_log_test::both_digests_entry(40), event_log_test::both_digests_entry(24)});
}

// The firmware's own tree, with a "/chosen" the boot rewrites.
bytes firmware_tree()
{
    bytes tree(4096);
    EXPECT_EQ(fdt_create_empty_tree(tree.data(), int(tree.size())), 0);
    int chosen = fdt_add_subnode(tree.data(), 0, "chosen");
    EXPECT_EQ(fdt_setprop_string(tree.data(), chosen, "bootargs", "from the firmware"), 0);
    EXPECT_EQ(fdt_add_subnode(tree.data(), 0, "memory@40000000") >= 0, true);
    EXPECT_EQ(fdt_pack(tree.data()), 0);
    tree.resize(fdt_totalsize(tree.data()));
    return tree;
}

// A processor record whose identifier names a machine that keeps the virtual map.
bytes recognised_processor()
{
    bytes record(0x2A, 0);
    record[0] = 4;
    record[1] = 0x2A;
    record[3] = 0x04;
    const uint32_t id = 0x0A160001;
    for (int i = 0; i < 4; i++)
        record[8 + i] = uint8_t(id >> (8 * i));
    record.insert(record.end(), {0, 0});
    return record;
}

sim::pci_device pci_function(UINTN bus, UINTN device, uint16_t class_word)
{
    sim::pci_device function;
    function.bus = bus;
    function.device = device;
    function.class_word = class_word;
    function.command = 0x0006;
    return function;
}

// A tree for "dtb=": the firmware's, with a node of its own.
bytes file_tree()
{
    bytes tree = firmware_tree();
    tree.resize(tree.size() + 256);
    EXPECT_EQ(fdt_open_into(tree.data(), tree.data(), int(tree.size())), 0);
    EXPECT_EQ(fdt_add_subnode(tree.data(), 0, "board") >= 0, true);
    EXPECT_EQ(fdt_pack(tree.data()), 0);
    tree.resize(fdt_totalsize(tree.data()));
    return tree;
}

bytes ramdisk(size_t size, uint8_t seed)
{
    bytes out(size);
    for (size_t i = 0; i < size; i++)
        out[i] = uint8_t(seed + i * 7 + (i >> 8));
    return out;
}

// Kept for the children: a tree the firmware installed must outlive the boot.
const bytes &shared_firmware_tree()
{
    static const bytes tree = firmware_tree();
    return tree;
}

// Modes a resolution request chooses among: 640x480 is current, 800x600 asked for.
sim::graphics_output_setup graphics_output()
{
    sim::graphics_output_setup setup;
    for (auto [width, height] : {std::pair{640u, 480u}, {800u, 600u}, {1024u, 768u}}) {
        sim::graphics_mode mode;
        mode.width = width;
        mode.height = height;
        setup.modes.push_back(mode);
    }
    setup.console = true;
    return setup;
}

void install_kernel()
{
    static const bytes payload = [] {
        bytes kernel = make_kernel();
        return sim::make_payload(kernel.data(), kernel.size());
    }();
    sim::install_carried_payload(payload, 64 * KiB);
}

// Every optional protocol and table the boot uses but the initial RAM disk's provider, and
// options that use them: the disk comes from "initrd=" files.
void dress_with_initrd_files(sim::sim_firmware &firmware)
{
    firmware.set_load_options("efi=disable_early_pci_dma initrd=ramdisk.img initrd=more.img dtb=board.dtb "
                              "video=efifb:800x600");
    firmware.install_file_system({{u"ramdisk.img", {ramdisk(9000, 1)}},
                                  {u"more.img", {ramdisk(5000, 2)}},
                                  {u"board.dtb", {file_tree()}}},
                                 firmware.loaded_image().DeviceHandle);
    firmware.install_graphics_output(graphics_output());
    firmware.install_rng();
    firmware.install_memory_attribute_protocol();
    firmware.install_measurement_protocol(sim::measurement_protocol::tpm);
    firmware.set_event_log(sim::measurement_protocol::tpm, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, tpm_event_log());
    firmware.set_final_events(sim::measurement_protocol::tpm, 1, event_log_test::both_digests_entry(16));
    firmware.install_config_table(EFI_DTB_TABLE_GUID, const_cast<uint8_t *>(shared_firmware_tree().data()));
    firmware.install_smbios({recognised_processor()});
    firmware.add_pci_device(pci_function(0, 1, 0x0604));  // a bridge
    firmware.add_pci_device(pci_function(1, 0, 0x0200));  // a network device behind it
    firmware.add_pci_device(pci_function(0, 2, 0x0200));
    const uint32_t non_volatile_boot_runtime = 7, boot_runtime = 6;
    firmware.set_variable(u"RandomSeed", QUARN_EFI_SEED_TABLE_GUID, non_volatile_boot_runtime, bytes(32, 0x3C));
    firmware.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, boot_runtime, {0});
}

// All of it, the initial RAM disk also from the firmware's provider, which comes first.
void dress_fully(sim::sim_firmware &firmware)
{
    dress_with_initrd_files(firmware);
    auto *path = reinterpret_cast<const uint8_t *>(&initrd_media_path);
    firmware.install_load_file2(bytes(path, path + sizeof(initrd_media_path)), {ramdisk(12000, 3)});
}

EFI_STATUS boot_from_entry(sim::sim_firmware &firmware)
{
    system_table = nullptr;  // the entry sets it first
    return boot_image_entry(firmware.image_handle(), firmware.table());
}

const scenario full_boot{"full boot",
                         [](sim::sim_firmware &firmware) {
                             install_kernel();
                             dress_fully(firmware);
                         },
                         boot_from_entry, true};

const scenario files_boot{"full boot, initial RAM disk from files",
                          [](sim::sim_firmware &firmware) {
                              install_kernel();
                              dress_with_initrd_files(firmware);
                          },
                          boot_from_entry, true};

const scenario bare_boot{"bare firmware", [](sim::sim_firmware &) { install_kernel(); }, boot_from_entry, true};

void dress_for_handoff(sim::sim_firmware &firmware)
{
    dress_fully(firmware);
    no_virtual_map = 0;
    stop_pci_dma_at_exit = 1;
}

EFI_STATUS hand_over(sim::sim_firmware &firmware)
{
    return hand_over_to_kernel(firmware.image_handle(), &firmware.loaded_image(), 0x40000000, "quiet").code;
}

const scenario handoff_with_virtual_map{"hand-over with the virtual map", dress_for_handoff, hand_over, false};

// The firmware's first exit refused as stale, so the retry's calls are swept too.
const scenario handoff_with_exit_retry{"hand-over with the virtual map, the first exit refused",
                                       [](sim::sim_firmware &firmware) {
                                           dress_for_handoff(firmware);
                                           firmware.refuse_exit_boot_services(1);
                                       },
                                       hand_over, false};

// ---- the sweep ----------------------------------------------------------------------------

struct tally {
    unsigned swept = 0, runs = 0, entered = 0, returned = 0, leaks = 0, double_frees = 0, crashes = 0;
    std::vector<std::string> silent;  // failures returned without an error line
};

std::string where(unsigned k, const sweep::injection &failure)
{
    return "k=" + std::to_string(k) + " " + sim::service_name(failure.which) + " #" + std::to_string(failure.nth) +
           " " + status_name(failure.status);
}

// The kth call of the clean boot made to fail: the service and its ordinal among that service's calls.
sweep::injection kth_call(const std::vector<service> &calls, unsigned k, EFI_STATUS status)
{
    service which = calls[k - 1];
    auto nth = unsigned(std::count(calls.begin(), calls.begin() + k, which));
    return {which, status, nth};
}

// A failing call that the boot reports with no message of its own: the service and its ordinal.
using silent_call = std::pair<service, unsigned>;

void judge(const run_report &run, const std::string &at, const std::set<silent_call> &silent_by_design,
           const sweep::injection &failure, tally &counts)
{
    counts.runs++;
    if (!run.finished) {
        counts.crashes++;
        ADD_FAILURE() << at << ": " << run.crash;
        return;
    }
    (run.entered ? counts.entered : counts.returned)++;
    counts.leaks += run.found.leaks;
    counts.double_frees += run.found.double_frees;
    for (const std::string &violation : run.found.violations)
        ADD_FAILURE() << at << ": " << violation;
    if (!run.entered && !run.found.error_printed) {
        counts.silent.push_back(at);
        if (!silent_by_design.count({failure.which, failure.nth}))
            ADD_FAILURE() << at << ": returned " << std::hex << run.status << " without an error line";
    }
}

void print(const std::string &name, const tally &counts)
{
    std::printf("[ sweep    ] %s: %u calls swept, %u runs: %u entered the kernel, %u returned, %u leaks, "
                "%u double frees, %u crashes\n",
                name.c_str(), counts.swept, counts.runs, counts.entered, counts.returned, counts.leaks,
                counts.double_frees, counts.crashes);
    for (const std::string &at : counts.silent)
        std::printf("[ sweep    ]   silent: %s\n", at.c_str());
}

// The clean boot first, which must enter the kernel cleanly; then every call of it failing in turn.
void sweep_boot(const scenario &boot, const std::set<service> &must_occur,
                const std::set<silent_call> &silent_by_design)
{
    run_report clean = replay(boot, std::nullopt, time_limit_seconds);
    ASSERT_TRUE(clean.finished) << clean.crash;
    ASSERT_TRUE(clean.entered) << "status " << std::hex << clean.status;
    EXPECT_FALSE(clean.found.error_printed);
    for (const std::string &violation : clean.found.violations)
        ADD_FAILURE() << "clean boot: " << violation;
    for (service which : must_occur)
        EXPECT_NE(std::find(clean.calls.begin(), clean.calls.end(), which), clean.calls.end())
            << "the clean boot never calls " << sim::service_name(which);

    tally counts;
    counts.swept = unsigned(clean.calls.size());
    for (EFI_STATUS status : failing_statuses)
        for (unsigned k = 1; k <= clean.calls.size(); k++) {
            sweep::injection failure = kth_call(clean.calls, k, status);
            run_report run = replay(boot, failure, time_limit_seconds);
            judge(run, where(k, failure), silent_by_design, failure, counts);
        }
    print(boot.name, counts);
}

// The first page allocation is the decompression workspace, which fails without a message.
const silent_call workspace_refused{service::AllocatePages, 1};

// What a boot with every feature calls.
const std::set<service> every_feature = {
    service::GetRNG,      service::SetMemoryAttributes, service::HashLogExtendEvent, service::GetEventLog,
    service::SmbiosGetNext, service::PciWrite,          service::GetVariable,        service::QueryMode,
    service::SetMode,     service::Read,                service::SetVirtualAddressMap, service::ExitBootServices};

TEST(FaultSweep, FullBoot)
{
    std::set<service> calls = every_feature;
    calls.insert(service::LoadFile);
    sweep_boot(full_boot, calls, {workspace_refused});
}

TEST(FaultSweep, FullBootWithTheInitialRamDiskFromFiles)
{
    sweep_boot(files_boot, every_feature, {workspace_refused});
}

TEST(FaultSweep, BareFirmware) { sweep_boot(bare_boot, {service::ExitBootServices}, {workspace_refused}); }

TEST(FaultSweep, HandOverWithTheVirtualMap)
{
    sweep_boot(handoff_with_virtual_map, {service::SetVirtualAddressMap, service::PciWrite}, {});
    sweep_boot(handoff_with_exit_retry, {service::SetVirtualAddressMap}, {});
}

// The replay itself: a boot that crashes or never ends is reported, and the caller goes on.
TEST(FaultSweep, ReplayReportsACrashAndAHang)
{
    struct row {
        const char *name;
        std::function<EFI_STATUS(sim::sim_firmware &)> boot;
        const char *ending;
    } rows[] = {
        {"crash", [](sim::sim_firmware &) -> EFI_STATUS { std::abort(); }, "signal 6"},
        {"hang", [](sim::sim_firmware &) -> EFI_STATUS { for (;;) pause(); }, "time-out"},
    };
    for (const row &r : rows) {
        run_report run = replay({r.name, [](sim::sim_firmware &) {}, r.boot, false}, std::nullopt, 1);
        EXPECT_FALSE(run.finished) << r.name;
        EXPECT_EQ(run.crash, r.ending) << r.name;
    }
}

}  // namespace
