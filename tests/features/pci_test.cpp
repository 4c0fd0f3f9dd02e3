// PCI bus-master shutdown: which devices lose their drivers, which bridges lose Bus Master
// Enable, the messages, and its place before the final memory map on the way out.
#include "features/pci.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "boot/exit.h"
#include "options/switches.h"
#include "tests/sim/sim_firmware.h"

namespace {

using sim::pci_device;
using sim::service;
using sim::sim_firmware;

// Calls stop_pci_dma on simulated PCI devices and checks for each whether its driver was
// disconnected and what its Command register holds afterwards. The code under test makes two
// passes over one handle list: the first disconnects drivers, the second clears Bus Master Enable
// on bridges, so a device can be skipped in one pass and handled in the other. Devices, handles
// and expectations are matched by index. The last test goes through leave_boot_services and takes
// the order of the steps from the call log.
constexpr uint16_t ethernet = 0x0200;
constexpr uint16_t vga = 0x0300;
// The class word has the base class in its high byte and the subclass in its low byte. This value
// and vga share base class 0x03, so only a comparison of the whole word keeps the VGA driver and
// disconnects the other display.
constexpr uint16_t other_display = 0x0380;
constexpr uint16_t bridge = 0x0604;

// In the Command register bit 0 enables I/O, bit 1 memory and bit 2 bus mastering, so stopping a
// bridge takes 0x0007 to 0x0003 and leaves the other bits alone.
pci_device on_bus(UINTN bus, uint16_t class_word, uint16_t command, UINTN segment = 0)
{
    pci_device d;
    d.bus = bus, d.class_word = class_word, d.command = command, d.segment = segment;
    return d;
}

// The offset decides what is lost. 0x0A is the class word, which both passes need, so the device
// is skipped altogether; 0x04 is the Command register, needed only to stop a bridge, so the driver
// is still disconnected.
pci_device with_read_failure(pci_device d, uint32_t offset)
{
    d.read_failures[offset] = EFI_DEVICE_ERROR;
    return d;
}

// Without a location the bus is unknown, so the first pass leaves the driver in place. The bridge
// pass goes by class and still stops the device.
pci_device with_location_failure(pci_device d)
{
    d.location_status = EFI_UNSUPPORTED;
    return d;
}

pci_device with_write_failure(pci_device d)
{
    d.write_status = EFI_DEVICE_ERROR;
    return d;
}

// A firmware failure injected into one call, counted over both passes.
struct injected {
    service which;
    // Counts from 1. With two devices, HandleProtocol calls 1 and 2 belong to the first pass and 3
    // and 4 to the second, so failing 1 and 4 spares the first device its disconnect and the
    // second its write.
    unsigned nth;
};

struct expected_device {
    bool disconnected;
    uint16_t command_after;
};

struct shutdown_case {
    const char *name;
    std::vector<pci_device> devices;
    std::vector<expected_device> expected;
    std::string console;
    std::vector<injected> failures = {};
};
void PrintTo(const shutdown_case &c, std::ostream *out) { *out << c.name; }

const std::string busmaster_error = "EFI stub: ERROR: Failed to disable PCI busmastering\r\n";

class pci_test : public ::testing::Test {
public:
    sim_firmware fw;

    std::vector<EFI_HANDLE> add(const std::vector<pci_device> &devices)
    {
        std::vector<EFI_HANDLE> handles;
        for (const pci_device &d : devices)
            handles.push_back(fw.add_pci_device(d));
        return handles;
    }

    bool disconnected(EFI_HANDLE handle) const
    {
        const auto &list = fw.disconnected_controllers();
        return std::find(list.begin(), list.end(), handle) != list.end();
    }

    // Gives the length of the log when the call was never made, so a check that something comes
    // before the first write also holds in a case without writes.
    size_t first_call(service which) const
    {
        const auto &log = fw.call_log();
        return size_t(std::find(log.begin(), log.end(), which) - log.begin());
    }

    // Gives 0 when the call was never made. Otherwise the reverse position is turned into a
    // forward index: in a log of 5 calls, a match one step from the end has log.rend() - found = 4
    // and so index 3.
    size_t last_call(service which) const
    {
        const auto &log = fw.call_log();
        auto found = std::find(log.rbegin(), log.rend(), which);
        return found == log.rend() ? 0 : size_t(log.rend() - found - 1);
    }
};

class pci_shutdown : public pci_test, public ::testing::WithParamInterface<shutdown_case> {};

TEST_P(pci_shutdown, DisconnectsDevicesOffBusZeroThenStopsBridges)
{
    const shutdown_case &c = GetParam();
    std::vector<EFI_HANDLE> handles = add(c.devices);
    for (const injected &f : c.failures)
        fw.fail(f.which, EFI_DEVICE_ERROR, f.nth);

    stop_pci_dma();

    ASSERT_EQ(handles.size(), c.expected.size());
    for (size_t i = 0; i < handles.size(); i++) {
        EXPECT_EQ(disconnected(handles[i]), c.expected[i].disconnected) << "device " << i;
        EXPECT_EQ(fw.pci_config_word(handles[i], 0x04), c.expected[i].command_after) << "device " << i;
    }
    EXPECT_EQ(fw.console_text(), c.console);

    for (const sim::pci_access &access : fw.pci_accesses()) {
        // The width matters for writes: the Status register shares the 32-bit word at 0x04, and
        // some of its bits are cleared by writing 1, so a wider write could change it.
        EXPECT_EQ(access.width, EfiPciIoWidthUint16);
        EXPECT_EQ(access.count, 1u);
        // Only a write that clears a set bit is made: a register left as it was is never written.
        size_t i = size_t(std::find(handles.begin(), handles.end(), access.handle) - handles.begin());
        // Failed writes are left out because they keep the register at its old value, which would
        // look like a needless write. The bound on i skips accesses through a handle that is not
        // in the list.
        if (access.write && access.status == EFI_SUCCESS && i < handles.size()) {
            EXPECT_NE(c.devices[i].command, c.expected[i].command_after) << "device " << i << " written";
        }
    }
    EXPECT_LT(last_call(service::DisconnectController), first_call(service::PciWrite))
        << "every driver is disconnected before the first bridge is written";
    EXPECT_EQ(fw.calls(service::LocateHandleBuffer), 1u) << "one handle list for both passes";
    EXPECT_TRUE(fw.allocated_pool().empty()) << "the handle list is freed";
}

// A failed write is reported once per bridge and stops nothing else: of three bridges with two
// failing, the console gets busmaster_error twice and the middle one still goes from 0x0006 to
// 0x0002. Failed reads, protocol lookups and disconnects print nothing.
INSTANTIATE_TEST_SUITE_P(
    cases, pci_shutdown,
    ::testing::Values(
        shutdown_case{"bus_zero_keeps_drivers_whatever_the_segment_and_class",
                      {on_bus(0, ethernet, 0x0006, 3), on_bus(0, other_display, 0x0007, 1)},
                      {{false, 0x0006}, {false, 0x0007}},
                      ""},
        shutdown_case{"vga_display_keeps_its_driver_on_any_bus_other_displays_do_not",
                      {on_bus(2, vga, 0x0007), on_bus(2, other_display, 0x0007), on_bus(1, ethernet, 0x0006)},
                      {{false, 0x0007}, {true, 0x0007}, {true, 0x0006}},
                      ""},
        shutdown_case{"bridge_on_bus_zero_keeps_its_driver_and_loses_bus_master_only",
                      {on_bus(0, bridge, 0x0007)},
                      {{false, 0x0003}},
                      ""},
        shutdown_case{"bridge_off_bus_zero_is_disconnected_and_stopped",
                      {on_bus(1, bridge, 0xFFFF)},
                      {{true, 0xFFFB}},
                      ""},
        shutdown_case{"bridge_with_bus_master_clear_is_not_written",
                      {on_bus(0, bridge, 0x0003)},
                      {{false, 0x0003}},
                      ""},
        shutdown_case{"failing_write_is_reported_per_bridge_and_the_others_are_stopped",
                      {with_write_failure(on_bus(0, bridge, 0x0006)), on_bus(0, bridge, 0x0006),
                       with_write_failure(on_bus(1, bridge, 0x0004))},
                      {{false, 0x0006}, {false, 0x0002}, {true, 0x0004}},
                      busmaster_error + busmaster_error},
        shutdown_case{"unlocatable_device_keeps_its_driver_but_a_bridge_is_still_stopped",
                      {with_location_failure(on_bus(1, ethernet, 0x0006)),
                       with_location_failure(on_bus(1, bridge, 0x0006))},
                      {{false, 0x0006}, {false, 0x0002}},
                      ""},
        shutdown_case{"failing_class_read_skips_the_device_in_both_passes",
                      {with_read_failure(on_bus(1, bridge, 0x0006), 0x0A), on_bus(1, bridge, 0x0006)},
                      {{false, 0x0006}, {true, 0x0002}},
                      ""},
        shutdown_case{"failing_command_read_leaves_the_bridge_unwritten",
                      {with_read_failure(on_bus(1, bridge, 0x0006), 0x04)},
                      {{true, 0x0006}},
                      ""},
        shutdown_case{"failing_handle_protocol_skips_the_device_in_that_pass_only",
                      {on_bus(1, bridge, 0x0006), on_bus(1, bridge, 0x0006)},
                      {{false, 0x0002}, {true, 0x0006}},
                      "",
                      {{service::HandleProtocol, 1}, {service::HandleProtocol, 4}}},
        shutdown_case{"failing_disconnect_is_ignored",
                      {on_bus(1, ethernet, 0x0006), on_bus(1, bridge, 0x0006)},
                      {{false, 0x0006}, {true, 0x0002}},
                      "",
                      {{service::DisconnectController, 1}}}),
    [](const auto &info) { return std::string(info.param.name); });

// A handle that carries the protocol with a NULL interface is skipped in both passes.
TEST_F(pci_test, NullInterfaceIsSkipped)
{
    EFI_HANDLE empty = fw.install_protocol(EFI_PCI_IO_PROTOCOL::guid, nullptr);
    // A real bridge beside the empty handle shows that the loops carry on after skipping it: it is
    // both disconnected and stopped.
    EFI_HANDLE behind = fw.add_pci_device(on_bus(1, bridge, 0x0006));

    stop_pci_dma();

    EXPECT_EQ(fw.disconnected_controllers(), std::vector<EFI_HANDLE>{behind});
    EXPECT_EQ(fw.pci_config_word(behind, 0x04), 0x0002);
    EXPECT_NE(empty, behind);
    EXPECT_TRUE(fw.allocated_pool().empty());
}

struct lookup_case {
    const char *name;
    EFI_STATUS status;
};
void PrintTo(const lookup_case &c, std::ostream *out) { *out << c.name; }

class pci_lookup : public pci_test, public ::testing::WithParamInterface<lookup_case> {};

// Without a handle list nothing is touched. Firmware answers EFI_NOT_FOUND when no handle
// carries the protocol, which is a failed lookup like any other.
TEST_P(pci_lookup, NothingIsTouchedWithoutHandles)
{
    const lookup_case &c = GetParam();
    fw.add_pci_device(on_bus(1, bridge, 0x0006));
    // Here the simulated firmware finds no handle and answers EFI_NOT_FOUND by itself; the other
    // status has to be injected while a device is still present.
    if (c.status == EFI_NOT_FOUND)
        fw.uninstall_protocol(EFI_PCI_IO_PROTOCOL::guid);
    else
        fw.fail(service::LocateHandleBuffer, c.status);

    stop_pci_dma();

    EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Failed to locate PCI I/O handles\r\n");
    EXPECT_EQ(fw.calls(service::HandleProtocol), 0u);
    EXPECT_EQ(fw.calls(service::FreePool), 0u);
    EXPECT_TRUE(fw.disconnected_controllers().empty());
}

INSTANTIATE_TEST_SUITE_P(
    cases, pci_lookup,
    ::testing::Values(lookup_case{"no_pci_handles", EFI_NOT_FOUND},
                      lookup_case{"lookup_fails", EFI_OUT_OF_RESOURCES}),
    [](const auto &info) { return std::string(info.param.name); });

// Accepts whatever map it is given, so leave_boot_services can go on to ExitBootServices.
efi_status accept_map(mmap_record *, exit_context *) { return EFI_SUCCESS; }

// On the way out the bridges are stopped, and the handle list freed, before the final map is
// taken, so the key handed to ExitBootServices is still current.
TEST(pci_at_exit, RunsBeforeTheFinalMemoryMapWhenAskedFor)
{
    // The run with 0 is the control: it shows that the bridge keeps 0x0006 unless the switch asks
    // for the shutdown.
    for (uint8_t asked : {0, 1}) {
        sim_firmware firmware_of_run;
        stop_pci_dma_at_exit = asked;
        EFI_HANDLE device = firmware_of_run.add_pci_device(on_bus(0, bridge, 0x0006));
        exit_context context = {};

        EXPECT_EQ(leave_boot_services(firmware_of_run.image_handle(), &context, accept_map), EFI_SUCCESS);

        EXPECT_EQ(firmware_of_run.pci_config_word(device, 0x04), asked ? 0x0002 : 0x0006);
        EXPECT_EQ(firmware_of_run.calls(service::ExitBootServices), 1u);
        const auto &log = firmware_of_run.call_log();
        // The search starts at the first GetMemoryMap, so it covers every later map as well.
        // Freeing pool after a map is taken can change the memory map and make its key stale, and
        // ExitBootServices refuses a stale key.
        auto map = std::find(log.begin(), log.end(), service::GetMemoryMap);
        EXPECT_EQ(std::find(map, log.end(), service::PciWrite), log.end());
        EXPECT_EQ(std::find(map, log.end(), service::FreePool), log.end());
    }
}

}  // namespace
