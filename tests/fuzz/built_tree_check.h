// The check of a device tree built for the kernel, shared by the targets that build one.
#pragma once

#include <libfdt.h>

#include "boot/device_tree.h"
#include "boot/tree_check.h"
#include "tests/fuzz/fuzz_check.h"

namespace fuzz {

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
