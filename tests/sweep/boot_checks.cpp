/*
 * Judges a finished boot by holding the addresses it left in configuration tables, registers and
 * the device tree against the simulated firmware's record of live allocations. check_entered and
 * check_returned are the two ways in: each fills one findings object by passing it through the
 * smaller checks, which add a line of text per problem and mostly carry on. Tables and trees are
 * read in place, so the firmware object and its memory must still exist. The caller has to copy
 * the configuration tables before the boot, because that snapshot decides which tables are the
 * boot's own.
 */
#include "tests/sweep/boot_checks.h"

#include <libfdt.h>

#include <algorithm>
#include <sstream>

#include "firmware/kernel_tables.h"

namespace sweep {
namespace {

// One allocated range, pool or pages, as the ledgers hold it now.
struct live_range {
    uint64_t start, size;
    // True for page allocations, false for pool. The kernel's image, its tree and the initial RAM
    // disk are accepted only in pages, and refused releases are matched differently for the two
    // kinds.
    bool pages;
    EFI_MEMORY_TYPE type;
};

// The result is a copy of the ledgers at this moment. Pointers from holder() lead into this
// vector, so it must outlive them.
std::vector<live_range> live_memory(const sim::sim_firmware &firmware)
{
    std::vector<live_range> ranges;
    for (const sim::pool_allocation &pool : firmware.allocated_pool())
        ranges.push_back({reinterpret_cast<uint64_t>(pool.buffer), pool.size, false, pool.type});
    // The ledger counts pages while live_range counts bytes: 3 pages become 12288.
    for (const sim::page_allocation &pages : firmware.allocated_pages())
        ranges.push_back({pages.address, pages.pages * EFI_PAGE_SIZE, true, pages.type});
    return ranges;
}

// The allocation holding [address, address + size), or none.
const live_range *holder(const std::vector<live_range> &live, uint64_t address, uint64_t size)
{
    // The size is compared first so that range.size - size cannot wrap, and address + size is
    // never formed. For a range at 0x1000 of 0x1000 bytes, address 0x1F00 with size 0x100 fits
    // (0xF00 <= 0xF00) but size 0x101 does not (0xF00 > 0xEFF). A size of 0 passes even at the
    // range's end, so callers must reject empty sizes themselves. A span across two adjoining
    // allocations is not held.
    for (const live_range &range : live)
        if (address >= range.start && size <= range.size && address - range.start <= range.size - size)
            return &range;
    return nullptr;
}

std::string hex(uint64_t value)
{
    std::ostringstream out;
    out << "0x" << std::hex << value;
    return out.str();
}

// Leaves out Data4 and pads nothing, which is enough for a message but not for telling all GUIDs
// apart.
std::string guid_text(const EFI_GUID &guid)
{
    std::ostringstream out;
    out << std::hex << guid.Data1 << "-" << guid.Data2 << "-" << guid.Data3;
    return out.str();
}

// The tables the boot installed or replaced.
std::vector<EFI_CONFIGURATION_TABLE> tables_of_boot(const sim::sim_firmware &firmware, const table_snapshot &before)
{
    std::vector<EFI_CONFIGURATION_TABLE> own;
    for (const EFI_CONFIGURATION_TABLE &table : firmware.config_tables()) {
        // Both the GUID and the pointer must match. A table reinstalled at a new address therefore
        // counts as the boot's own, while one changed in place does not.
        bool preexisting = std::any_of(before.begin(), before.end(), [&](const EFI_CONFIGURATION_TABLE &old) {
            return guid_equal(old.VendorGuid, table.VendorGuid) && old.VendorTable == table.VendorTable;
        });
        if (!preexisting)
            own.push_back(table);
    }
    return own;
}

// The bytes a table of a known layout occupies, read from its fixed part (which must itself be
// live first); 1 for a table whose layout this check does not know.
uint64_t table_extent(const EFI_CONFIGURATION_TABLE &table, const std::vector<live_range> &live)
{
    auto address = reinterpret_cast<uint64_t>(table.VendorTable);
    // Guards the length fields below: they are read only when the fixed part that contains them
    // lies in one live allocation.
    auto fixed = [&](uint64_t size) { return holder(live, address, size) != nullptr; };
    if (guid_equal(table.VendorGuid, QUARN_EFI_MEMRESERVE_ENTRY_GUID))
        return sizeof(memreserve_entry);
    // The full capacity counts, not just the part in use, so the room set aside for a later,
    // larger map must be allocated too.
    if (guid_equal(table.VendorGuid, QUARN_EFI_EXIT_MMAP_GUID) && fixed(sizeof(mmap_record)))
        return sizeof(mmap_record) + static_cast<const mmap_record *>(table.VendorTable)->capacity;
    if (guid_equal(table.VendorGuid, QUARN_EFI_TPM_LOG_TABLE_GUID) && fixed(sizeof(tpm_log_table)))
        return static_cast<const tpm_log_table *>(table.VendorTable)->log_size + TPM_LOG_TABLE_OVERHEAD;
    if (guid_equal(table.VendorGuid, QUARN_EFI_SEED_TABLE_GUID) && fixed(sizeof(seed_table)))
        return sizeof(seed_table) + static_cast<const seed_table *>(table.VendorTable)->size;
    if (guid_equal(table.VendorGuid, QUARN_EFI_INITRD_MEDIA_GUID))
        return sizeof(initrd_table);
    if (guid_equal(table.VendorGuid, QUARN_EFI_DISPLAY_INFO_TABLE_GUID))
        return sizeof(display_info);
    return 1;
}

// The initial RAM disk a table names, which must lie in pages of its own.
const initrd_table *initrd_of(const EFI_CONFIGURATION_TABLE &table)
{
    // Null tells callers that the table is of another kind. Nothing is read from the table here;
    // only its address is passed on.
    if (!guid_equal(table.VendorGuid, QUARN_EFI_INITRD_MEDIA_GUID))
        return nullptr;
    return static_cast<const initrd_table *>(table.VendorTable);
}

// Every table the boot installed lies whole in memory still allocated; the exit map's record
// holds no more than its room.
void check_tables(const sim::sim_firmware &firmware, const table_snapshot &before, findings &out)
{
    std::vector<live_range> live = live_memory(firmware);
    for (const EFI_CONFIGURATION_TABLE &table : tables_of_boot(firmware, before)) {
        auto address = reinterpret_cast<uint64_t>(table.VendorTable);
        uint64_t extent = table_extent(table, live);
        if (!holder(live, address, extent)) {
            out.violations.push_back("table " + guid_text(table.VendorGuid) + " at " + hex(address) + " (" +
                                     std::to_string(extent) + " bytes) is not inside allocated memory");
            // The checks below read the table's contents, so a table outside live memory must not
            // reach them.
            continue;
        }
        const initrd_table *disk = initrd_of(table);
        const live_range *disk_pages = disk ? holder(live, disk->base, disk->size) : nullptr;
        // The size is tested on its own because holder() accepts an empty range. Pool memory is
        // refused even when it holds the whole disk.
        if (disk && (!disk->size || !disk_pages || !disk_pages->pages))
            out.violations.push_back("the initial RAM disk at " + hex(disk->base) + " (" + std::to_string(disk->size) +
                                     " bytes) is not inside allocated pages");
        if (guid_equal(table.VendorGuid, QUARN_EFI_EXIT_MMAP_GUID)) {
            auto *record = static_cast<const mmap_record *>(table.VendorTable);
            // A map_size of 0 means no map was stored, so the descriptor size is then not judged.
            // With a capacity of 4096, a map of 480 bytes in 48-byte descriptors passes and one of
            // 4800 bytes is reported.
            if (record->map_size > record->capacity || (record->map_size && record->desc_size < sizeof(EFI_MEMORY_DESCRIPTOR)))
                out.violations.push_back("exit map record holds " + std::to_string(record->map_size) + " bytes in " +
                                         std::to_string(record->capacity) + " of room, descriptors of " +
                                         std::to_string(record->desc_size));
        }
    }
}

void check_releases(const sim::sim_firmware &firmware, findings &out)
{
    // The count is kept for totals across runs, while all bad releases of a boot share one
    // violation.
    out.double_frees = firmware.bad_frees();
    if (out.double_frees)
        out.violations.push_back(std::to_string(out.double_frees) + " release(s) of memory not allocated");
}

// Device tree numbers are big-endian, so the bytes 00 00 00 30 give 48. A missing property, a
// different length or a negative node sets *found to false and returns 0; callers must look at
// found to tell that from a stored 0.
uint64_t read_be(const void *tree, int node, const char *name, int expected_length, bool *found)
{
    int length = 0;
    auto *value = static_cast<const uint8_t *>(fdt_getprop(tree, node, name, &length));
    *found = value && length == expected_length;
    uint64_t result = 0;
    for (int i = 0; *found && i < length; i++)
        result = result << 8 | value[i];
    return result;
}

// The tree in x0 lies in allocated pages, is whole, and its "/chosen" names the system table and a
// memory map that lies in allocated memory.
void check_kernel_tree(sim::sim_firmware &firmware, uint64_t x0, findings &out)
{
    std::vector<live_range> live = live_memory(firmware);
    // Only the header is checked at first, since the tree's total size has to be read from it
    // before the whole can be checked.
    const live_range *pages = holder(live, x0, sizeof(fdt_header));
    if (!pages || !pages->pages) {
        out.violations.push_back("the tree in x0 (" + hex(x0) + ") is not in allocated pages");
        return;
    }
    const void *tree = reinterpret_cast<const void *>(x0);
    // The order matters: the total size means something only once the header has passed. Both
    // early returns keep libfdt from walking a tree that is not fully there.
    if (fdt_check_header(tree) != 0 || !holder(live, x0, fdt_totalsize(tree))) {
        out.violations.push_back("the tree in x0 is broken or overruns its pages");
        return;
    }
    // A negative result needs no early return, because read_be then finds nothing and the
    // comparisons below report it.
    int chosen = fdt_path_offset(tree, "/chosen");
    bool has_table = false, has_start = false, has_size = false;
    uint64_t table = read_be(tree, chosen, "quarn,uefi-system-table", 8, &has_table);
    uint64_t start = read_be(tree, chosen, "quarn,uefi-mmap-start", 8, &has_start);
    uint64_t size = read_be(tree, chosen, "quarn,uefi-mmap-size", 4, &has_size);
    if (chosen < 0 || !has_table || table != reinterpret_cast<uint64_t>(firmware.table()))
        out.violations.push_back("the tree does not name the system table");
    // An empty map is refused explicitly, as holder() would accept a size of 0 at a live address.
    if (!has_start || !has_size || size == 0 || !holder(live, start, size))
        out.violations.push_back("the tree's memory map (" + hex(start) + ", " + std::to_string(size) +
                                 " bytes) is not inside allocated memory");

    // The map the tree names is the one installed for the kernel, as the exit took it last.
    bool has_desc_size = false;
    uint64_t desc_size = read_be(tree, chosen, "quarn,uefi-mmap-desc-size", 4, &has_desc_size);
    auto *record = static_cast<const mmap_record *>(firmware.config_table(QUARN_EFI_EXIT_MMAP_GUID));
    // The map's bytes directly follow its record, so the start must equal the record's address
    // plus sizeof(mmap_record). A copy of the map elsewhere fails even with equal contents.
    if (!record || start != reinterpret_cast<uint64_t>(record + 1) || size != record->map_size ||
        !has_desc_size || desc_size != record->desc_size)
        out.violations.push_back("the tree's memory map is not the installed exit map");
}

// Boot services after the first ExitBootServices call: only GetMemoryMap and ExitBootServices.
void check_calls_after_exit(const sim::sim_firmware &firmware, findings &out)
{
    // Each offending call adds its own violation. Calls that is_boot_time_service does not count
    // as boot-time pass without remark.
    for (sim::service call : firmware.calls_after_first_exit_attempt())
        if (sim::is_boot_time_service(call) && call != sim::service::GetMemoryMap &&
            call != sim::service::ExitBootServices)
            out.violations.push_back(std::string(sim::service_name(call)) + " called after ExitBootServices");
}

// Every file and volume opened was closed (but those the firmware would not close), and nothing
// was called on one after its Close.
void check_files(const sim::sim_firmware &firmware, const refused_releases &refused, findings &out)
{
    // Compared by number, not by file: with one refused close, one open file passes and two are
    // reported. The message gives all open files, not the excess.
    if (firmware.open_files() > refused.closes)
        out.violations.push_back(std::to_string(firmware.open_files()) + " file(s) left open");
    if (firmware.closed_file_calls())
        out.violations.push_back(std::to_string(firmware.closed_file_calls()) + " call(s) on a closed file");
}

// A failed boot takes the display table back, unless the firmware refused to uninstall it.
void check_display_table_removed(const sim::sim_firmware &firmware, const refused_releases &refused, findings &out)
{
    bool kept = std::any_of(refused.tables.begin(), refused.tables.end(),
                            [](const EFI_GUID &guid) { return guid_equal(guid, QUARN_EFI_DISPLAY_INFO_TABLE_GUID); });
    if (firmware.config_table(QUARN_EFI_DISPLAY_INFO_TABLE_GUID) && !kept)
        out.violations.push_back("the display table is still installed");
}

// Pool is released by its exact start address, so only that matches. FreePages may name a page
// inside an allocation: a refusal at 0x3000 excuses the whole range from 0x2000 to 0x5000.
bool refused(const refused_releases &refused, const live_range &range)
{
    if (!range.pages)
        return std::count(refused.pool.begin(), refused.pool.end(), reinterpret_cast<void *>(range.start)) > 0;
    return std::any_of(refused.pages.begin(), refused.pages.end(), [&](EFI_PHYSICAL_ADDRESS address) {
        return address >= range.start && address < range.start + range.size;
    });
}

// Memory neither behind an installed table nor refused by the firmware was lost.
void check_leaks(const sim::sim_firmware &firmware, const table_snapshot &before, const refused_releases &refused_ones,
                 findings &out)
{
    std::vector<EFI_CONFIGURATION_TABLE> own = tables_of_boot(firmware, before);
    for (const live_range &range : live_memory(firmware)) {
        auto inside = [&](uint64_t address) { return address >= range.start && address < range.start + range.size; };
        // One address inside is enough to excuse the whole range. The disk's base is tested as
        // well because its pages are separate from the table that names them.
        bool behind_table = std::any_of(own.begin(), own.end(), [&](const EFI_CONFIGURATION_TABLE &table) {
            const initrd_table *disk = initrd_of(table);
            return inside(reinterpret_cast<uint64_t>(table.VendorTable)) || (disk && inside(disk->base));
        });
        if (behind_table || refused(refused_ones, range))
            continue;
        // Counts allocations, not bytes.
        out.leaks++;
        out.violations.push_back(std::string("leaked ") + (range.pages ? "pages" : "pool") + " at " + hex(range.start) +
                                 ", " + std::to_string(range.size) + " bytes of type " + std::to_string(range.type));
    }
}

bool error_printed(const sim::sim_firmware &firmware)
{
    return firmware.console_text().find("ERROR: ") != std::string::npos;
}

}  // namespace

// Leaks are not looked for on this path, so out.leaks stays 0 whatever memory is still held when
// the kernel starts.
findings check_entered(sim::sim_firmware &firmware, const table_snapshot &before,
                       const cpu_recording::kernel_entry &entry, bool image_placed,
                       const refused_releases &refused)
{
    findings out;
    out.error_printed = error_printed(firmware);
    std::vector<live_range> live = live_memory(firmware);
    // Only the entry address is known here, not the image's extent, so a single byte is looked up.
    const live_range *image = holder(live, entry.entry, 1);
    if (image_placed && (!image || !image->pages || image->type != EfiLoaderCode))
        out.violations.push_back("the kernel's entry " + hex(entry.entry) + " is not in allocated EfiLoaderCode pages");
    check_kernel_tree(firmware, entry.x0, out);
    check_tables(firmware, before, out);
    check_files(firmware, refused, out);
    check_calls_after_exit(firmware, out);
    check_releases(firmware, out);
    return out;
}

findings check_returned(const sim::sim_firmware &firmware, const table_snapshot &before, EFI_STATUS status,
                        const refused_releases &refused)
{
    findings out;
    // Coming back at all means the kernel was not entered, so success is wrong whatever else
    // holds. A missing error line is only noted in error_printed, not added as a violation.
    if (status == EFI_SUCCESS)
        out.violations.push_back("returned EFI_SUCCESS without entering the kernel");
    if (firmware.boot_services_exited())
        out.violations.push_back("returned to the firmware after leaving boot services");
    out.error_printed = error_printed(firmware);
    check_leaks(firmware, before, refused, out);
    check_tables(firmware, before, out);
    check_files(firmware, refused, out);
    check_display_table_removed(firmware, refused, out);
    check_releases(firmware, out);
    return out;
}

}  // namespace sweep
