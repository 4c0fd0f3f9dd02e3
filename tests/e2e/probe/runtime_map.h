// The runtime regions of the exit memory map. Where the boot image moved them with
// SetVirtualAddressMap, the firmware has converted its own pointers (the system table's
// ConfigurationTable among them) to virtual addresses; the probe, still on the firmware's
// identity mapping, reads them back through the map.
#pragma once

#include <stdint.h>

#include "checks.h"
#include "firmware_tables.h"

// Takes the exit map that "/chosen" names for the translation, and reports whether the firmware's
// pointers in the system table are virtual (SetVirtualAddressMap was called) or physical.
void check_runtime_map(const chosen_values &chosen);

// The physical address behind an address inside a runtime region's virtual range; any other
// address as it is.
uint64_t to_physical(uint64_t address);

// Every runtime descriptor of the exit map keeps VirtualStart == PhysicalStart, or every one is
// placed in the virtual layout: from 0x20000000 upwards in map order, the low 16 bits of each
// physical start kept, and 2 MiB alignment kept for 2 MiB aligned regions of 2 MiB or more.
void check_runtime_descriptors(uint64_t record, const exit_mmap_header &h);
