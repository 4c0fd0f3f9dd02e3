// What the targets that build the kernel's device tree share: the simulated firmware, the
// buffers of the source and of the new tree, and the check of a tree that was built.
#pragma once

#include <libfdt.h>

#include "boot/device_tree.h"
#include "boot/tree_check.h"
#include "tests/fuzz/guarded_buffer.h"
#include "tests/sim/sim_firmware.h"

namespace fuzz {

// Room for trees of many nodes while runs stay quick.
constexpr size_t max_tree_input = 65536;

// One for every input, as building one costs more than the run itself.
inline sim::sim_firmware &tree_firmware()
{
    static sim::sim_firmware *fw = [] {
        auto *created = new sim::sim_firmware;
        created->log_calls(false);  // many runs: keep the call log from growing
        created->install_rng();     // so that "kaslr-seed" is written too
        return created;
    }();
    return *fw;
}

// The source tree's bytes, placed so that a read past them is caught.
inline guarded_buffer &source_buffer()
{
    static guarded_buffer *buffer = new guarded_buffer(max_tree_input);
    return *buffer;
}

inline uint8_t *kernel_tree_buffer()
{
    static uint8_t *buffer = new uint8_t[KERNEL_FDT_SIZE];
    return buffer;
}

// A tree that was built is whole and carries the properties the kernel reads, "bootargs" being
// the command line given.
inline void check_built_tree(const void *tree, int command_line_size)
{
    check(fdt_check_header(tree) == 0);
    check(fdt_totalsize(tree) <= KERNEL_FDT_SIZE);
    check(tree_is_well_formed(tree, KERNEL_FDT_SIZE));
    check(fdt_num_mem_rsv(tree) == 0);
    const int chosen = fdt_path_offset(tree, "/chosen");
    check(chosen >= 0);
    int length = 0;
    check(fdt_getprop(tree, chosen, "quarn,uefi-system-table", &length) && length == 8);
    check(fdt_getprop(tree, chosen, "quarn,uefi-mmap-start", &length) && length == 8);
    check(fdt_getprop(tree, chosen, "bootargs", &length) && length == command_line_size);
}

}  // namespace fuzz
