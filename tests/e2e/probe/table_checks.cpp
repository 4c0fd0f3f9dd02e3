// The firmware system table that "/chosen" names and the tables the boot image installed in it:
// the exit memory map, which the tree's memory-map properties must describe, its runtime
// descriptors, and the empty memory-reservation entry.
#include "checks.h"
#include "firmware_tables.h"
#include "report.h"
#include "runtime_map.h"

namespace {

// False when the record's header cannot describe a map of descriptors.
bool check_exit_mmap_record(const exit_mmap_header &h)
{
    // The desc_size test stands before the modulo so that a size of 0 never becomes a divisor. A
    // map_size of 4800 with 48-byte descriptors passes as 100 whole entries, while 4810 leaves 10
    // bytes over and fails.
    const bool good = h.desc_size >= DESCRIPTOR_MIN_SIZE && h.map_size > 0 && h.map_size % h.desc_size == 0 &&
                      h.map_size <= h.capacity;
    finding("mmap-record", good, "map_size %u desc_size %u desc_ver %u capacity %u", h.map_size, h.desc_size,
            h.desc_ver, h.capacity);
    return good;
}

// Compares each property only when the tree has it; a missing one is not reported here.
void check_mmap_properties(const chosen_values &chosen, uint64_t record, const exit_mmap_header &h)
{
    const uint64_t first = record + EXIT_MMAP_FIRST_DESCRIPTOR;
    if (chosen.has_mmap_start)
        finding("mmap-start", chosen.mmap_start == first, "0x%x, first descriptor of the exit map at 0x%x",
                chosen.mmap_start, first);
    // The record's 64-bit size is cut to 32 bits for the comparison, so its upper half plays no
    // part in the verdict.
    if (chosen.has_mmap_size)
        finding("mmap-size", chosen.mmap_size == static_cast<uint32_t>(h.map_size), "%u, exit map %u",
                chosen.mmap_size, h.map_size);
    if (chosen.has_desc_size)
        finding("mmap-desc-size", chosen.desc_size == static_cast<uint32_t>(h.desc_size), "%u, exit map %u",
                chosen.desc_size, h.desc_size);
    if (chosen.has_desc_ver)
        finding("mmap-desc-ver", chosen.desc_ver == h.desc_ver, "%u, exit map %u", chosen.desc_ver, h.desc_ver);
}

// The end of the EfiLoaderCode descriptor that holds address, or 0 when none does.
uint64_t loader_code_end(uint64_t record, const exit_mmap_header &h, uint64_t address)
{
    // The descriptor ranges are half-open: an address equal to one descriptor's end belongs to the
    // next. check_kernel_allocation relies on this to step from one range into its neighbour.
    for (uint64_t offset = 0; offset < h.map_size; offset += h.desc_size) {
        const uint64_t d = record + EXIT_MMAP_FIRST_DESCRIPTOR + offset;
        const uint64_t start = load_u64(d + DESCRIPTOR_PHYSICAL_START);
        const uint64_t end = start + load_u64(d + DESCRIPTOR_NUMBER_OF_PAGES) * MEMORY_PAGE_SIZE;
        if (load_u32(d + DESCRIPTOR_TYPE) == MEMORY_LOADER_CODE && start <= address && address < end)
            return end;
    }
    return 0;
}

// The kernel's pages must cover its whole memory image, [base, base + image_size), the
// zero-initialised region behind its file included. Adjacent EfiLoaderCode descriptors count as
// one allocation: the firmware may split or merge them by attributes.
void check_kernel_allocation(uint64_t record, const exit_mmap_header &h, uint64_t base)
{
    const uint64_t image_size = load_u64(base + IMAGE_HEADER_IMAGE_SIZE);
    const uint64_t wanted = base + image_size;
    uint64_t covered = base;
    // Each pass asks for the descriptor holding the first byte not yet covered. From base
    // 0x40200000 with image_size 0x30000, ranges ending at 0x40210000 and 0x40230000 move covered
    // to the first end, then to the second, which equals wanted and stops the loop. A returned end
    // lies above the address asked for, so covered always grows, and the map need not be sorted
    // because every lookup scans it from the start. A gap or another memory type returns 0 and
    // leaves covered short.
    for (uint64_t end = loader_code_end(record, h, covered); end && covered < wanted;
         end = loader_code_end(record, h, covered))
        covered = end;
    finding("kernel-allocation", covered >= wanted,
            "image_size 0x%x, EfiLoaderCode covers 0x%x bytes from the load address 0x%x", image_size, covered - base,
            base);
}

void check_exit_mmap(const chosen_values &chosen, uint64_t system_table, uint64_t base)
{
    const uint64_t record = find_config_table(system_table, EXIT_MMAP_GUID);
    if (!plausible_address(record)) {
        finding("exit-mmap-table", false, "not installed (0x%x)", record);
        return;
    }
    finding("exit-mmap-table", true, "at 0x%x", record);
    exit_mmap_header h{};
    h.map_size = load_u64(record + offsetof(exit_mmap_header, map_size));
    h.desc_size = load_u64(record + offsetof(exit_mmap_header, desc_size));
    h.desc_ver = load_u32(record + offsetof(exit_mmap_header, desc_ver));
    h.capacity = load_u64(record + offsetof(exit_mmap_header, capacity));
    // The checks below step through the map by desc_size up to map_size, so they may run only on a
    // header that passed; a desc_size of 0 would keep their loops from advancing.
    if (!check_exit_mmap_record(h))
        return;
    check_mmap_properties(chosen, record, h);
    check_runtime_descriptors(record, h);
    check_kernel_allocation(record, h, base);
}

void check_memreserve_table(uint64_t system_table)
{
    const uint64_t entry = find_config_table(system_table, MEMRESERVE_ENTRY_GUID);
    if (!plausible_address(entry)) {
        finding("memreserve-table", false, "not installed (0x%x)", entry);
        return;
    }
    // The first 16 bytes are read as two 64-bit words, and a single nonzero bit in either fails
    // the finding.
    const bool empty = load_u64(entry) == 0 && load_u64(entry + 8) == 0;
    finding("memreserve-table", empty, empty ? "at 0x%x, an empty entry" : "at 0x%x, not all zero", entry);
}

}  // namespace

void check_system_tables(const chosen_values &chosen, uint64_t base)
{
    if (!chosen.has_system_table)
        return;
    // The address is tested before the first load through it, and the signature before any other
    // field is used; a failure of either ends all the table checks with one finding.
    const uint64_t st = chosen.system_table;
    if (!plausible_address(st)) {
        finding("system-table", false, "0x%x is not a usable address", st);
        return;
    }
    const uint64_t signature = load_u64(st);
    if (signature != SYSTEM_TABLE_SIGNATURE) {
        finding("system-table", false, "0x%x: signature 0x%x", st, signature);
        return;
    }
    const uint32_t revision = load_u32(st + SYSTEM_TABLE_REVISION);
    // The upper 16 bits are the major revision and the lower 16 the minor, both printed in
    // decimal: 0x00020046 shows as 2.70.
    finding("system-table", true, "0x%x: signature IBI SYST, revision %u.%u, %u configuration tables", st,
            revision >> 16, revision & 0xFFFF, load_u64(st + SYSTEM_TABLE_TABLE_COUNT));

    check_exit_mmap(chosen, st, base);
    check_memreserve_table(st);
    // Reported as an observation, so an absent table does not count as a failure, unlike the two
    // tables checked above.
    observation("firmware-dtb-table", find_config_table(st, DTB_TABLE_GUID) ? "present" : "absent");
    check_tpm_log_table(st);
    check_initrd_table(st);
}
