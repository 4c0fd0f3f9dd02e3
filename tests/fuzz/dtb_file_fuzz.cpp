// Fuzzes the device tree built for the kernel from a "dtb=" file, on the simulated firmware: the
// input is the file's bytes (any bytes, of any size the loader can give), in a buffer that ends
// where they do, checked, copied into the 2 MiB tree, given its "/chosen" properties and packed.
// Nothing may be read past the file, the file must stay as it was, a tree that is built must be
// whole and no bigger than the file says, and no page or pool allocation may be left behind.
#include <cstdint>
#include <cstring>

#include "boot/device_tree.h"
#include "tests/fuzz/tree_building.h"

namespace {

using fuzz::check;

constexpr char command_line[] = "console=ttyAMA0 dtb=board.dtb";
constexpr char construct_failed[] = "ERROR: Unable to construct new device tree.";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The loader gives no buffer for files of no bytes.
    if (size == 0 || size > fuzz::max_tree_input)
        return -1;
    sim::sim_firmware &fw = fuzz::tree_firmware();
    reset_product_globals();
    fw.clear_console();

    const uint8_t *file = fuzz::source_buffer().place(data, size);
    const tree_source source = {file, size, true};

    uint8_t *tree = fuzz::kernel_tree_buffer();
    if (build_kernel_fdt(source, tree, command_line).ok()) {
        fuzz::check_built_tree(tree, int(sizeof(command_line)));
        check(fdt_totalsize(file) <= size);
    } else {
        check(fw.console_text().find(construct_failed) != std::string::npos);
    }

    check(memcmp(file, data, size) == 0);
    check(fw.allocated_pool().empty() && fw.allocated_pages().empty() && fw.bad_frees() == 0);
    return 0;
}
