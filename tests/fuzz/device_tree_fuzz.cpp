// Fuzzes the device tree built for the kernel from the firmware's tree, on the simulated firmware:
// the input is the firmware's EFI_DTB_TABLE_GUID table (any bytes), taken as the source or
// refused, copied into the 2 MiB tree, given its "/chosen" properties and packed. Nothing may be
// read past the input, the table must stay as it was, a tree that is built must be whole, and no
// page or pool allocation may be left behind.
#include <cstdint>
#include <cstring>

#include "boot/device_tree.h"
#include "tests/fuzz/tree_building.h"
#include "uefi/config_table_guids.h"

namespace {

using fuzz::check;

// The longest header; the firmware's table is trusted to hold that many bytes.
constexpr size_t header_bytes = 40;
constexpr char command_line[] = "console=ttyAMA0 root=/dev/vda";

uint32_t declared_size(const uint8_t *data)
{
    return uint32_t(data[4]) << 24 | uint32_t(data[5]) << 16 | uint32_t(data[6]) << 8 | data[7];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The firmware's table has no size of its own but the one its header declares.
    if (size < header_bytes || size > fuzz::max_tree_input || declared_size(data) > size)
        return -1;
    sim::sim_firmware &fw = fuzz::tree_firmware();
    reset_product_globals();
    fw.clear_console();

    // A copy that ends where the input does, so that a read past it is caught, by libfdt too.
    uint8_t *table = fuzz::source_buffer().place(data, size);
    fw.install_config_table(EFI_DTB_TABLE_GUID, table);

    tree_source source = {};
    check(choose_tree_source(&fw.loaded_image(), command_line, &source).ok());
    check(!source.from_file && (!source.tree || source.tree == table));

    uint8_t *tree = fuzz::kernel_tree_buffer();
    if (build_kernel_fdt(source, tree, command_line).ok())
        fuzz::check_built_tree(tree, int(sizeof(command_line)));

    check(memcmp(table, data, size) == 0);
    fw.install_config_table(EFI_DTB_TABLE_GUID, nullptr);
    check(fw.allocated_pool().empty() && fw.allocated_pages().empty() && fw.bad_frees() == 0);
    return 0;
}
