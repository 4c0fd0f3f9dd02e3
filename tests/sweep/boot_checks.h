// What a boot left behind, judged from the simulated firmware's ledgers, its configuration
// tables and, when the kernel was entered, the registers and the device tree it got.
#pragma once

#include <string>
#include <vector>

#include "arch/cpu_host.h"
#include "tests/sim/sim_firmware.h"

namespace sweep {

// What the firmware refused to take back when a release was made to fail: not a leak.
struct refused_releases {
    std::vector<void *> pool;
    std::vector<EFI_PHYSICAL_ADDRESS> pages;  // the address each refused FreePages named
    std::vector<EFI_GUID> tables;  // tables the firmware would not uninstall
    unsigned closes = 0;  // files the firmware would not close
};

// The findings of one boot.
struct findings {
    std::vector<std::string> violations;
    unsigned leaks = 0;
    unsigned double_frees = 0;
    bool error_printed = false;  // a line with "ERROR: " reached the console
};

// The configuration tables before the boot: only those the boot installed or replaced are its own.
using table_snapshot = std::vector<EFI_CONFIGURATION_TABLE>;

// The kernel was entered with these registers: its image in allocated code pages (when the boot
// placed it), tables consistent, no file left open, nothing but GetMemoryMap and ExitBootServices
// after the first exit attempt, nothing freed twice.
findings check_entered(sim::sim_firmware &firmware, const table_snapshot &before,
                       const cpu_recording::kernel_entry &entry, bool image_placed,
                       const refused_releases &refused);

// The boot returned status: a failure, an error line (noted, judged by the caller), everything
// not left behind an installed table released exactly once, no file left open, the display table
// removed, the tables on live memory.
findings check_returned(const sim::sim_firmware &firmware, const table_snapshot &before, EFI_STATUS status,
                        const refused_releases &refused);

}  // namespace sweep
