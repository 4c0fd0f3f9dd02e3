// The probe's checks, in the order it reports them.
#pragma once

#include <stdint.h>

#include "psci.h"
#include "tree.h"

// What the image's build embeds: the FNV-1a hash of every byte in front of the slot. The slot
// holds CHECKSUM_UNPATCHED until the build patches it.
constexpr uint64_t CHECKSUM_UNPATCHED = 0x544f4c534d555343;  // "CSUMSLOT"

// Registers, own place in memory, own bytes.
void check_entry_registers(uint64_t x1, uint64_t x2, uint64_t x3);
void check_load_address(uint64_t base);
void check_checksum(uint64_t computed);

// The values "/chosen" gives; each is valid only when its flag is set.
struct chosen_values {
    bool has_system_table;
    uint64_t system_table;
    bool has_mmap_start, has_mmap_size, has_desc_size, has_desc_ver;
    uint64_t mmap_start;
    uint32_t mmap_size, desc_size, desc_ver;
};

// The tree: false when its header is unusable and nothing further can be read from it.
bool check_tree_header(tree &t, uint64_t address);
void check_reservations(const tree &t);
void check_chosen(const tree &t, chosen_values &chosen);
// The firmware's own nodes; returns the power-off conduit that "/psci" names.
psci_conduit check_firmware_nodes(const tree &t);

// The PCI functions behind the ECAM window of the tree's "/pcie" node, with their Command registers.
void check_pci_functions(const tree &t);

// The system table "/chosen" names and the tables installed in it; base is where the probe runs,
// for the check that its allocation covers its memory image.
void check_system_tables(const chosen_values &chosen, uint64_t base);
// The TPM event-log table, when the boot image installed one.
void check_tpm_log_table(uint64_t system_table);

// The random-seed table, and the "RandomSeed" variable when the command line names it.
void check_seed_table(const tree &t, uint64_t system_table);
// The display-information table, when the boot image installed one; with "probe.paint" on the
// command line, a test pattern painted through it and a wait for the runner's go-ahead.
void check_display_table(const tree &t, const chosen_values &chosen);
// The initial RAM disk's table, when the boot image installed one.
void check_initrd_table(uint64_t system_table);
// The marker property of a tree the tests handed over as a "dtb=" file.
void check_tree_marker(const tree &t);
