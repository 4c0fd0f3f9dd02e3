// The firmware memory map taken into a pool record with room for 32 descriptors more than the
// probe reported, optionally installed as a configuration table before it is filled.
#include "firmware/memory_map.h"

#include "firmware/guarded_services.h"
#include "firmware/kernel_tables.h"
#include "firmware/system_table.h"

namespace {

// Room for the descriptors the firmware may add between the probe and the fill.
constexpr uint64_t spare_descriptors = 32;

// The probe: only the size and descriptor size are wanted; the key and version are not kept.
efi_status probe_map_size(uint64_t *size, uint64_t *descriptor_size)
{
    UINTN map_size = 0, map_key = 0;
    UINT32 version = 0;
    *descriptor_size = 0;
    efi_status status = boot_services()->GetMemoryMap(&map_size, nullptr, &map_key, descriptor_size, &version);
    if (status != EFI_BUFFER_TOO_SMALL)
        return EFI_LOAD_ERROR;
    *size = map_size;
    return EFI_SUCCESS;
}

}  // namespace

efi_status refill_mmap_record(mmap_record *record)
{
    record->map_size = record->capacity;
    return boot_services()->GetMemoryMap(&record->map_size, mmap_descriptor(record, 0), &record->map_key,
                                         &record->desc_size, &record->desc_ver);
}

efi_status fetch_mmap_record(mmap_record **record, bool install)
{
    uint64_t size = 0, descriptor_size = 0;
    efi_status status = probe_map_size(&size, &descriptor_size);
    if (status.failed())
        return status;
    uint64_t capacity = size + spare_descriptors * descriptor_size;

    // The installed record belongs to the kernel, hence reclaimable memory of the ACPI kind.
    pool_guard held;
    EFI_MEMORY_TYPE pool_type = install ? EfiACPIReclaimMemory : EfiLoaderData;
    status = allocate_pool(pool_type, sizeof(mmap_record) + capacity, held);
    if (status.failed())
        return status;
    auto *map = held.as<mmap_record>();

    // Installed before the fill, so the map taken already accounts for the table.
    config_table_guard installed;
    if (install) {
        status = install_config_table(QUARN_EFI_EXIT_MMAP_GUID, map, installed);
        if (status.failed())
            return status;
    }

    map->capacity = capacity;
    status = refill_mmap_record(map);
    if (status.failed())
        return status;  // the guards remove the table, then free the record

    installed.release();
    held.release();
    *record = map;
    return EFI_SUCCESS;
}
