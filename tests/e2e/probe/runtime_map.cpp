/*
 * Works out whether the firmware moved its runtime regions to virtual addresses, translates such
 * addresses back, and judges the layout of the regions. check_runtime_map has to run first: it
 * stores the map's place and sizes in file-level variables, which to_physical walks on each call.
 * check_runtime_descriptors does not use them; it reads the descriptors behind the record it is
 * given.
 */
#include "runtime_map.h"

#include "report.h"

namespace {

constexpr uint64_t SYSTEM_TABLE_RUNTIME_SERVICES = 0x58;
constexpr uint64_t VIRTUAL_BASE = 0x20000000;
constexpr uint64_t LOW_BITS = 0xFFFF;
constexpr uint64_t LARGE_ALIGN = 0x200000;

struct descriptor_view {
    uint64_t physical;
    uint64_t virt;
    uint64_t bytes;
    bool runtime;
};

descriptor_view read_descriptor(uint64_t address)
{
    return {load_u64(address + DESCRIPTOR_PHYSICAL_START), load_u64(address + DESCRIPTOR_VIRTUAL_START),
            load_u64(address + DESCRIPTOR_NUMBER_OF_PAGES) * MEMORY_PAGE_SIZE,
            (load_u64(address + DESCRIPTOR_ATTRIBUTE) & MEMORY_RUNTIME) != 0};
}

// The exit map as "/chosen" gives it; empty until check_runtime_map has seen usable values.
uint64_t map_first = 0;
uint64_t map_size = 0;
uint64_t map_desc_size = 0;

// The virtual placement of one region, judged against the end of the region before it.
bool placed_virtually(const descriptor_view &d, uint64_t previous_end)
{
    // With physical 0x7C213000 the offset is 0x3000, so virt 0x20003000 gives region_start
    // 0x20000000. As the low bits must match, region_start is a multiple of 64 KiB: after a region
    // ending at 0x20005000, the next may start its slot at 0x20010000 at the earliest.
    const uint64_t offset = d.physical & LOW_BITS;
    const uint64_t region_start = d.virt - offset;
    const bool large = d.bytes + offset >= LARGE_ALIGN && d.physical % LARGE_ALIGN == 0;
    return d.virt >= VIRTUAL_BASE && (d.virt & LOW_BITS) == offset && region_start >= previous_end &&
           (!large || d.virt % LARGE_ALIGN == 0);
}

const char *pointer_kind(uint64_t pointer)
{
    return to_physical(pointer) == pointer ? "physical" : "virtual";
}

}  // namespace

void check_runtime_map(const chosen_values &chosen)
{
    // On unusable values nothing is reported and the stored map stays empty, so to_physical
    // returns its argument unchanged.
    if (!chosen.has_mmap_start || !chosen.has_mmap_size || !chosen.has_desc_size || !chosen.has_system_table ||
        chosen.desc_size < DESCRIPTOR_MIN_SIZE || !plausible_address(chosen.mmap_start) ||
        !plausible_address(chosen.system_table))
        return;
    // Set before pointer_kind is called below, which translates through these three values.
    map_first = chosen.mmap_start;
    map_size = chosen.mmap_size;
    map_desc_size = chosen.desc_size;

    const uint64_t runtime_services = load_u64(chosen.system_table + SYSTEM_TABLE_RUNTIME_SERVICES);
    const uint64_t tables = load_u64(chosen.system_table + SYSTEM_TABLE_TABLES);
    const char *kind = pointer_kind(runtime_services);
    const bool consistent = kind == pointer_kind(tables);
    finding("firmware-pointers", consistent, consistent ? "%s: RuntimeServices 0x%x ConfigurationTable 0x%x"
                                                        : "mixed (%s RuntimeServices) 0x%x 0x%x",
            kind, runtime_services, tables);
}

uint64_t to_physical(uint64_t address)
{
    for (uint64_t offset = 0; map_desc_size && offset < map_size; offset += map_desc_size) {
        const descriptor_view d = read_descriptor(map_first + offset);
        // Comparing the distance from d.virt with the size avoids computing an end address that
        // could overflow; the test before it keeps the subtraction from wrapping.
        if (d.runtime && d.virt != d.physical && address >= d.virt && address - d.virt < d.bytes)
            return d.physical + (address - d.virt);
    }
    return address;
}

void check_runtime_descriptors(uint64_t record, const exit_mmap_header &h)
{
    uint64_t runtime = 0;
    bool identity = true;
    uint64_t previous_end = VIRTUAL_BASE;
    for (uint64_t offset = 0; offset < h.map_size; offset += h.desc_size) {
        const descriptor_view d = read_descriptor(record + EXIT_MMAP_FIRST_DESCRIPTOR + offset);
        if (!d.runtime)
            continue;
        // The first runtime region decides which layout the map must follow throughout.
        if (runtime++ == 0)
            identity = d.virt == d.physical;
        const bool good = identity ? d.virt == d.physical : placed_virtually(d, previous_end);
        if (!good) {
            // The first misplaced descriptor ends the check, so one bad map yields one finding.
            finding("runtime-map", false, "descriptor %u: PhysicalStart 0x%x VirtualStart 0x%x, %u bytes",
                    offset / h.desc_size, d.physical, d.virt, d.bytes);
            return;
        }
        previous_end = d.virt + d.bytes;
    }
    // A map without runtime descriptors also ends here, with a count of 0.
    if (identity)
        finding("runtime-map", true, "%u runtime descriptors, VirtualStart == PhysicalStart", runtime);
    else
        finding("runtime-map", true, "%u runtime descriptors, virtual layout from 0x%x", runtime, VIRTUAL_BASE);
}
