// Leaving boot services with the final memory map, and the exit callback that writes that
// map into the device tree. Between taking the map and ExitBootServices nothing allocates
// or frees, so the map key stays current; from the first ExitBootServices call on only
// GetMemoryMap and ExitBootServices are called here.
#include "boot/exit.h"

#include <libfdt.h>

#include "boot/virtual_map.h"
#include "features/pci.h"
#include "firmware/guards.h"
#include "firmware/kernel_tables.h"
#include "firmware/memory.h"
#include "firmware/system_table.h"
#include "options/switches.h"

namespace {

efi_status exit_boot_services(EFI_HANDLE image_handle, const mmap_record *record)
{
    return boot_services()->ExitBootServices(image_handle, record->map_key);
}

}  // namespace

efi_status leave_boot_services(EFI_HANDLE image_handle, exit_context *context, exit_callback callback)
{
    if (stop_pci_dma_at_exit)
        stop_pci_dma();

    mmap_record *record = nullptr;
    efi_status status = fetch_mmap_record(&record, true);
    if (status.failed())
        return status;

    {
        // Until the first ExitBootServices call a failure uninstalls the record, then frees it.
        pool_guard record_pool(record);
        config_table_guard installed;
        installed.hold(QUARN_EFI_EXIT_MMAP_GUID);
        status = callback(record, context);
        if (status.failed())
            return status;
        installed.release();
        record_pool.release();
    }

    // Copy and fill run on the processor from here on, whatever the outcome.
    exit_boot_services_called = 1;
    status = exit_boot_services(image_handle, record);
    if (status != EFI_INVALID_PARAMETER)
        return status;

    // The map changed since it was taken: refill the same record, run the callback again on
    // the fresh map and try once more. Nothing is freed or uninstalled on this path.
    status = refill_mmap_record(record);
    if (status.failed())
        return status;
    status = callback(record, context);
    if (status.failed())
        return status;
    return exit_boot_services(image_handle, record);
}

efi_status fill_fdt_mmap_properties(mmap_record *record, exit_context *context)
{
    context->mmap = record;
    // A map whose runtime regions outgrew the buffer cannot be handed over.
    if (!build_virtual_map(mmap_descriptor(record, 0), record->map_size, record->desc_size, context->virtual_map,
                           context->virtual_map_capacity, &context->virtual_map_count))
        return EFI_LOAD_ERROR;

    int node = fdt_path_offset(context->fdt, "/chosen");
    if (node < 0)
        return EFI_LOAD_ERROR;

    // The placeholders have exactly these lengths; anything else fails the in-place write.
    uint64_t start = reinterpret_cast<uint64_t>(mmap_descriptor(record, 0));
    if (fdt_setprop_inplace_u64(context->fdt, node, "quarn,uefi-mmap-start", start) != 0 ||
        fdt_setprop_inplace_u32(context->fdt, node, "quarn,uefi-mmap-size", uint32_t(record->map_size)) != 0 ||
        fdt_setprop_inplace_u32(context->fdt, node, "quarn,uefi-mmap-desc-size", uint32_t(record->desc_size)) != 0 ||
        fdt_setprop_inplace_u32(context->fdt, node, "quarn,uefi-mmap-desc-ver", record->desc_ver) != 0)
        return EFI_LOAD_ERROR;
    return EFI_SUCCESS;
}
