// Page allocation in ALLOC_GRANULE units: below a limit with any power-of-two alignment (one
// over-sized allocation, the excess given back), above a floor by walking the memory map, and release.
#include "firmware/pages.h"

#include "firmware/alignment.h"
#include "firmware/guards.h"
#include "firmware/memory_map.h"
#include "firmware/system_table.h"
#include "options/switches.h"

namespace {

uint64_t min(uint64_t a, uint64_t b) { return a < b ? a : b; }
uint64_t max(uint64_t a, uint64_t b) { return a > b ? a : b; }

// Gives back the pages in front of the aligned block and those behind it.
void trim_allocation(EFI_PHYSICAL_ADDRESS base, EFI_PHYSICAL_ADDRESS address, uint64_t rounded, uint64_t spare)
{
    uint64_t front = (address - base) / EFI_PAGE_SIZE;
    if (front)
        (void)boot_services()->FreePages(base, front);
    uint64_t behind = spare - front;
    if (behind)
        (void)boot_services()->FreePages(address + rounded, behind);
}

}  // namespace

bool round_up_granule(uint64_t size, uint64_t *rounded)
{
    if (size > ~0ull - (ALLOC_GRANULE - 1))
        return false;
    *rounded = round_up(size, ALLOC_GRANULE);
    return true;
}

bool descriptor_last_byte(const EFI_MEMORY_DESCRIPTOR &descriptor, uint64_t *last)
{
    if (descriptor.NumberOfPages == 0)
        return false;
    *last = descriptor.PhysicalStart + descriptor.NumberOfPages * EFI_PAGE_SIZE - 1;
    return true;
}

bool is_placeable_memory(const EFI_MEMORY_DESCRIPTOR &descriptor)
{
    if (descriptor.Type != EfiConventionalMemory || (descriptor.Attribute & EFI_MEMORY_HOT_PLUGGABLE))
        return false;
    return !((descriptor.Attribute & EFI_MEMORY_SP) && soft_reserve_honoured());
}

efi_status alloc_aligned_pages_below(uint64_t size, EFI_PHYSICAL_ADDRESS *address, uint64_t highest_address,
                                     uint64_t alignment, EFI_MEMORY_TYPE memory_type)
{
    uint64_t rounded = 0;
    if (!round_up_granule(size, &rounded))
        return EFI_OUT_OF_RESOURCES;
    uint64_t top = min(highest_address, ALLOC_CEILING);
    alignment = max(alignment, ALLOC_GRANULE);
    uint64_t pages = rounded / EFI_PAGE_SIZE;
    uint64_t spare = alignment / EFI_PAGE_SIZE - 1;

    // The limit handed to the firmware ends on an alignment boundary. A limit below the first
    // boundary leaves no room at all (and would wrap to all ones).
    uint64_t limit_end = round_down(top + 1, alignment);
    if (limit_end == 0)
        return EFI_OUT_OF_RESOURCES;
    EFI_PHYSICAL_ADDRESS base = limit_end - 1;

    // Over-sized by the spare pages, so an aligned block of the rounded size lies inside.
    efi_status status = boot_services()->AllocatePages(AllocateMaxAddress, memory_type, pages + spare, &base);
    if (status.failed())
        return status;

    EFI_PHYSICAL_ADDRESS aligned = round_up(base, alignment);
    *address = aligned;
    trim_allocation(base, aligned, rounded, spare);
    return EFI_SUCCESS;
}

efi_status alloc_pages_below(uint64_t size, EFI_PHYSICAL_ADDRESS *address, uint64_t highest_address)
{
    return alloc_aligned_pages_below(size, address, min(highest_address, ALLOC_CEILING), ALLOC_GRANULE,
                                     EfiLoaderData);
}

void free_page_allocation(uint64_t size, EFI_PHYSICAL_ADDRESS address)
{
    // A size that cannot be rounded was never allocated.
    uint64_t rounded = 0;
    if (size == 0 || !round_up_granule(size, &rounded))
        return;
    (void)boot_services()->FreePages(address, rounded / EFI_PAGE_SIZE);
}

efi_status alloc_pages_above(uint64_t size, uint64_t alignment, EFI_PHYSICAL_ADDRESS *address,
                             uint64_t lowest_address)
{
    uint64_t rounded = 0;
    if (!round_up_granule(size, &rounded))
        return EFI_OUT_OF_RESOURCES;

    mmap_record *map = nullptr;
    efi_status status = fetch_mmap_record(&map, false);
    if (status.failed())
        return status;
    pool_guard held(map);

    alignment = max(alignment, ALLOC_GRANULE);
    uint64_t count = mmap_descriptor_count(map);
    for (uint64_t i = 0; i < count; i++) {
        const EFI_MEMORY_DESCRIPTOR *d = mmap_descriptor(map, i);
        uint64_t last = 0;
        if (!is_placeable_memory(*d) || !descriptor_last_byte(*d, &last))
            continue;
        // The start must not wrap when rounded up, and [start, start + rounded) must end at or
        // below the descriptor's last byte.
        uint64_t start = round_up(max(d->PhysicalStart, lowest_address), alignment);
        if (start < d->PhysicalStart || start > last || last - start < rounded - 1)
            continue;
        EFI_PHYSICAL_ADDRESS base = start;
        efi_status placed = boot_services()->AllocatePages(AllocateAddress, EfiLoaderData, rounded / EFI_PAGE_SIZE, &base);
        if (placed.ok()) {
            *address = base;
            return EFI_SUCCESS;
        }
    }
    return EFI_NOT_FOUND;
}
