// The device tree for the kernel, leaving boot services, the runtime virtual map and the jump.
#pragma once

#include "firmware/memory_map.h"
#include "uefi/loaded_image.h"

class pool_guard;

struct exit_context {
    mmap_record *mmap;
    EFI_MEMORY_DESCRIPTOR *virtual_map;
    int32_t virtual_map_count;
    // Bytes the virtual_map buffer holds; build_virtual_map never writes past them.
    uint64_t virtual_map_capacity;
    void *fdt;
};

using exit_callback = efi_status (*)(mmap_record *record, exit_context *context);

efi_status hand_over_to_kernel(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                               EFI_PHYSICAL_ADDRESS image_address, const char *command_line);
void *find_firmware_fdt(uint64_t *size);

// The buffer is as large as the whole memory map when sized; *buffer_size receives that size.
efi_status alloc_virtual_map_buffer(pool_guard &buffer, uint64_t *buffer_size, uint64_t *desc_size, uint32_t *desc_ver);
efi_status leave_boot_services(EFI_HANDLE image_handle, exit_context *context, exit_callback callback);
efi_status fill_fdt_mmap_properties(mmap_record *record, exit_context *context);
// Returns false when the runtime descriptors would not fit the buffer's capacity.
bool build_virtual_map(EFI_MEMORY_DESCRIPTOR *descriptors, uint64_t map_size, uint64_t desc_size,
                       EFI_MEMORY_DESCRIPTOR *virtual_map, uint64_t virtual_map_capacity, int32_t *count);
uint64_t kernel_entry_offset();
[[noreturn]] void jump_to_kernel(EFI_PHYSICAL_ADDRESS image_address, void *fdt, uint64_t fdt_size);
