// Randomised placement of the kernel image: a seed picks one aligned slot among all the places
// in conventional memory where the image fits, more-reliable memory first.
#include "boot/placement.h"

#include "firmware/alignment.h"
#include "firmware/guards.h"
#include "firmware/memory_map.h"
#include "firmware/pages.h"
#include "firmware/system_table.h"

namespace {

// Where and how the image may go, the same for every descriptor.
struct placement_window {
    uint64_t rounded_size;  // the image, in whole 64 KiB units
    uint64_t align;
    uint64_t min;
    uint64_t max;
};

struct slot_totals {
    uint64_t total;
    uint64_t reliable;
};

constexpr uint64_t larger(uint64_t a, uint64_t b) { return a > b ? a : b; }
constexpr uint64_t smaller(uint64_t a, uint64_t b) { return a < b ? a : b; }

bool is_reliable(const EFI_MEMORY_DESCRIPTOR &descriptor)
{
    return (descriptor.Attribute & EFI_MEMORY_MORE_RELIABLE) != 0;
}

// The lowest aligned start in the descriptor, not below min.
uint64_t first_slot_address(const EFI_MEMORY_DESCRIPTOR &descriptor, const placement_window &window)
{
    return round_up(larger(descriptor.PhysicalStart, window.min), window.align);
}

// How many aligned starts in the descriptor let the image end at or below both the
// descriptor's last byte and max.
uint64_t count_slots(const EFI_MEMORY_DESCRIPTOR &descriptor, const placement_window &window)
{
    uint64_t last_byte = 0;
    if (!descriptor_last_byte(descriptor, &last_byte))
        return 0;
    uint64_t end = smaller(last_byte, window.max);
    if (end < window.rounded_size)
        return 0;
    uint64_t first = first_slot_address(descriptor, window);
    uint64_t last = round_down(end - window.rounded_size + 1, window.align);
    return last >= first ? (last - first) / window.align + 1 : 0;
}

// First pass: each descriptor's slot count goes into its VirtualStart, in this private copy
// of the map, so the second pass needs no buffer of its own.
slot_totals count_all_slots(mmap_record *map, const placement_window &window)
{
    slot_totals totals = {0, 0};
    uint64_t count = mmap_descriptor_count(map);
    for (uint64_t index = 0; index < count; index++) {
        EFI_MEMORY_DESCRIPTOR *descriptor = mmap_descriptor(map, index);
        uint64_t slots = is_placeable_memory(*descriptor) ? count_slots(*descriptor, window) : 0;
        descriptor->VirtualStart = slots;
        totals.total += slots;
        if (is_reliable(*descriptor))
            totals.reliable += slots;
    }
    return totals;
}

// Second pass: the descriptor holding slot number target, counting only reliable memory when
// there is any; target becomes the slot's index within that descriptor.
EFI_MEMORY_DESCRIPTOR *find_slot(mmap_record *map, bool reliable_only, uint64_t *target)
{
    uint64_t count = mmap_descriptor_count(map);
    for (uint64_t index = 0; index < count; index++) {
        EFI_MEMORY_DESCRIPTOR *descriptor = mmap_descriptor(map, index);
        if (reliable_only && !is_reliable(*descriptor))
            continue;
        uint64_t slots = descriptor->VirtualStart;
        if (*target < slots)
            return descriptor;
        *target -= slots;
    }
    return nullptr;
}

efi_status choose_and_allocate(mmap_record *map, const placement_window &window, uint32_t seed,
                               EFI_MEMORY_TYPE memory_type, EFI_PHYSICAL_ADDRESS *address)
{
    if (mmap_descriptor_count(map) == 0)
        return EFI_OUT_OF_RESOURCES;

    slot_totals totals = count_all_slots(map, window);

    // Maps the 32-bit seed evenly onto the slots: 0 gives the first, all ones the last. With
    // at most 2^32 slots below the allocation ceiling the product fits in 64 bits.
    uint64_t pool = totals.reliable ? totals.reliable : totals.total;
    uint64_t target = (pool * seed) >> 32;

    EFI_MEMORY_DESCRIPTOR *descriptor = find_slot(map, totals.reliable != 0, &target);
    if (!descriptor)
        return EFI_OUT_OF_RESOURCES;

    // One try at the chosen address: a refusal is the caller's answer, with no second choice.
    EFI_PHYSICAL_ADDRESS chosen = first_slot_address(*descriptor, window) + target * window.align;
    efi_status status = boot_services()->AllocatePages(AllocateAddress, memory_type,
                                                       window.rounded_size / EFI_PAGE_SIZE, &chosen);
    if (status.ok())
        *address = chosen;
    return status;
}

}  // namespace

efi_status alloc_pages_at_random(uint64_t size, uint64_t align, EFI_PHYSICAL_ADDRESS *address, uint32_t seed,
                                 EFI_MEMORY_TYPE memory_type, uint64_t min, uint64_t max)
{
    placement_window window;
    if (!round_up_granule(size, &window.rounded_size))
        return EFI_OUT_OF_RESOURCES;
    window.align = larger(align, ALLOC_GRANULE);
    window.min = min ? min : window.align;  // never address 0
    window.max = max;

    mmap_record *map = nullptr;
    efi_status status = fetch_mmap_record(&map, false);
    if (status.failed())
        return status;
    pool_guard map_pool(map);

    return choose_and_allocate(map, window, seed, memory_type, address);
}
