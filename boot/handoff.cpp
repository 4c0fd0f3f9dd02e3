// The handoff: the virtual-map buffer, the device tree for the kernel, leaving boot
// services, the virtual map and the jump. Every failure before the jump releases the new
// tree, a "dtb=" file buffer and the virtual-map buffer, in that order, and ends with one
// closing message.
#include "boot/handoff.h"

#include <libfdt.h>

#include "boot/device_tree.h"
#include "boot/exit.h"
#include "boot/jump.h"
#include "boot/virtual_map.h"
#include "firmware/console.h"
#include "firmware/guards.h"
#include "options/switches.h"

namespace {

// Returns only on failure, with the row's messages printed and what it held released.
efi_status prepare_and_enter_kernel(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                                    EFI_PHYSICAL_ADDRESS image_address, const char *command_line)
{
    exit_context context = {};
    uint64_t desc_size = 0;
    uint32_t desc_ver = 0;
    tree_source source = {};
    EFI_PHYSICAL_ADDRESS tree = 0;

    // Allocated before the tree, so nothing allocates between taking the map and the exit.
    pool_guard virtual_map_pool;
    if (!no_virtual_map) {
        efi_status status =
            alloc_virtual_map_buffer(virtual_map_pool, &context.virtual_map_capacity, &desc_size, &desc_ver);
        if (status.failed()) {
            log_message(LOG_ERROR "ERROR: Unable to retrieve UEFI memory map.\n");
            return status;
        }
        context.virtual_map = virtual_map_pool.as<EFI_MEMORY_DESCRIPTOR>();
    }

    page_guard source_pages;
    efi_status status = choose_tree_source(loaded_image, command_line, &source);
    if (status.failed())
        return status;
    if (source.from_file)
        source_pages.hold(source.size, reinterpret_cast<EFI_PHYSICAL_ADDRESS>(source.tree));

    // Printed before the new tree exists: every failure below still returns to the firmware.
    log_message(LOG_INFO "Exiting boot services...\n");

    page_guard tree_pages;
    if (alloc_pages_below(KERNEL_FDT_SIZE, &tree, ~0ull).failed()) {
        log_message(LOG_ERROR "ERROR: Unable to allocate memory for new device tree.\n");
        return EFI_LOAD_ERROR;
    }
    tree_pages.hold(KERNEL_FDT_SIZE, tree);

    status = build_kernel_fdt(source, reinterpret_cast<void *>(tree), command_line);
    if (status.failed())
        return status;

    context.fdt = reinterpret_cast<void *>(tree);
    if (leave_boot_services(image_handle, &context, fill_fdt_mmap_properties).failed()) {
        log_message(LOG_ERROR "ERROR: Exit boot services failed.\n");
        return EFI_LOAD_ERROR;
    }

    // Boot services are gone: what the guards hold now belongs to the kernel (a "dtb="
    // buffer is simply left allocated).
    tree_pages.release();
    source_pages.release();
    virtual_map_pool.release();

    if (!no_virtual_map)
        enter_virtual_map(context, desc_size, desc_ver);
    jump_to_kernel(image_address, context.fdt, fdt_totalsize(context.fdt));
}

}  // namespace

efi_status hand_over_to_kernel(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                               EFI_PHYSICAL_ADDRESS image_address, const char *command_line)
{
    efi_status status = prepare_and_enter_kernel(image_handle, loaded_image, image_address, command_line);
    log_message(LOG_ERROR "ERROR: Failed to update FDT and exit boot services\n");
    return status;
}
