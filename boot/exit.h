// Leaving boot services with the final memory map, and the exit callback that writes that map
// into the device tree.
#pragma once

#include "firmware/memory_map.h"
#include "uefi/types.h"

// What the exit callback works on: the final map, the virtual-map buffer it fills and the tree.
struct exit_context {
    mmap_record *mmap;
    EFI_MEMORY_DESCRIPTOR *virtual_map;
    int32_t virtual_map_count;
    // Bytes the virtual_map buffer holds; build_virtual_map never writes past them.
    uint64_t virtual_map_capacity;
    void *fdt;
};

using exit_callback = efi_status (*)(mmap_record *record, exit_context *context);

efi_status leave_boot_services(EFI_HANDLE image_handle, exit_context *context, exit_callback callback);
efi_status fill_fdt_mmap_properties(mmap_record *record, exit_context *context);
