// The jump into the decompressed kernel.
#include "boot/jump.h"

#include "arch/cpu.h"

uint64_t kernel_entry_offset() { return 0; }

void jump_to_kernel(EFI_PHYSICAL_ADDRESS image_address, void *fdt, uint64_t fdt_size)
{
    // The kernel finds the tree's size in its header; only its address is passed.
    (void)fdt_size;
    branch_to_kernel(image_address + kernel_entry_offset(), reinterpret_cast<uint64_t>(fdt), 0, 0, 0);
}
