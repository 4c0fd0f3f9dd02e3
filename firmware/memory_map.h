// The firmware memory map taken into a record with room to spare, installable for the kernel.
#pragma once

#include "firmware/kernel_tables.h"
#include "uefi/types.h"

inline EFI_MEMORY_DESCRIPTOR *mmap_descriptor(mmap_record *map, uint64_t index)
{
    auto *first = reinterpret_cast<uint8_t *>(map) + sizeof(mmap_record);
    return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(first + index * map->desc_size);
}

inline uint64_t mmap_descriptor_count(const mmap_record *map)
{
    return map->desc_size ? map->map_size / map->desc_size : 0;
}

// Takes the map into a new pool record; with install set the record is EfiACPIReclaimMemory
// and installed under QUARN_EFI_EXIT_MMAP_GUID before it is filled.
efi_status fetch_mmap_record(mmap_record **record, bool install);

// Fills an existing record again in place: no allocation, the table keeps pointing at it.
efi_status refill_mmap_record(mmap_record *record);
