// The PCI functions the kernel finds behind the ECAM window that the tree's "/pcie" node names:
// for each, its class and its Command register, so that a test can tell whether bus mastering
// was left on. Configuration space is read through the firmware's mapping, one 16-bit item at a
// time; a function that is not there reads as all ones.
#include "checks.h"
#include "report.h"

namespace {

constexpr uint32_t VENDOR_ID = 0x00;
constexpr uint32_t COMMAND = 0x04;
constexpr uint32_t CLASS_WORD = 0x0A;
constexpr uint32_t HEADER_TYPE_WORD = 0x0E;  // header type in the low byte
constexpr uint16_t NO_FUNCTION = 0xFFFF;
constexpr uint16_t BUS_MASTER_ENABLE = 0x0004;
constexpr uint16_t MULTI_FUNCTION = 0x0080;

struct ecam_window {
    uint64_t base;
    uint32_t first_bus;
    uint32_t last_bus;
};

// The window from "reg" (two address and two size cells, as on QEMU's virt machine) and
// "bus-range", limited to the buses the window is large enough for.
bool find_ecam_window(const tree &t, ecam_window &window)
{
    const int32_t pcie = find_child(t, tree_root(t), "pcie");
    tree_property reg, buses;
    if (pcie < 0 || !find_property(t, pcie, "reg", reg) || reg.length < 16)
        return false;
    window.base = load_be64(reg.value);
    const uint64_t size = load_be64(reg.value + 8);
    window.first_bus = 0;
    window.last_bus = 255;
    if (find_property(t, pcie, "bus-range", buses) && buses.length == 8) {
        window.first_bus = load_be32(buses.value);
        window.last_bus = load_be32(buses.value + 4);
    }
    const uint64_t bus_count = size >> 20;
    if (bus_count == 0 || window.first_bus > window.last_bus)
        return false;
    if (window.last_bus - window.first_bus >= bus_count)
        window.last_bus = static_cast<uint32_t>(window.first_bus + bus_count - 1);
    return true;
}

uint16_t config_word(const ecam_window &window, uint32_t bus, uint32_t device, uint32_t function, uint32_t offset)
{
    const uint64_t address = window.base + ((uint64_t(bus - window.first_bus) << 20) | (device << 15) |
                                            (function << 12) | offset);
    return *reinterpret_cast<const volatile uint16_t *>(address);
}

void report_function(const ecam_window &window, uint32_t bus, uint32_t device, uint32_t function)
{
    const uint16_t command = config_word(window, bus, device, function, COMMAND);
    observation("pci-function", "bus %u device %u function %u class 0x%x command 0x%x bus-master %s", bus, device,
                function, config_word(window, bus, device, function, CLASS_WORD), command,
                command & BUS_MASTER_ENABLE ? "on" : "off");
}

void scan_device(const ecam_window &window, uint32_t bus, uint32_t device)
{
    if (config_word(window, bus, device, 0, VENDOR_ID) == NO_FUNCTION)
        return;
    report_function(window, bus, device, 0);
    if (!(config_word(window, bus, device, 0, HEADER_TYPE_WORD) & MULTI_FUNCTION))
        return;
    for (uint32_t function = 1; function < 8; ++function)
        if (config_word(window, bus, device, function, VENDOR_ID) != NO_FUNCTION)
            report_function(window, bus, device, function);
}

}  // namespace

void check_pci_functions(const tree &t)
{
    ecam_window window;
    if (!find_ecam_window(t, window)) {
        observation("pcie", "absent");
        return;
    }
    observation("pcie", "ecam 0x%x buses %u to %u", window.base, window.first_bus, window.last_bus);
    for (uint32_t bus = window.first_bus; bus <= window.last_bus; ++bus)
        for (uint32_t device = 0; device < 32; ++device)
            scan_device(window, bus, device);
}
