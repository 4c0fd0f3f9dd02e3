// The memory-map record: probe, pool record with 32 spare descriptors, optional install before the
// fill, and undoing everything on failure.
#include "firmware/memory_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "firmware/kernel_tables.h"
#include "tests/sim/sim_firmware.h"

namespace {

using sim::service;
using sim::sim_firmware;

// A map of three descriptors, reported 48 bytes apart as some firmware does.
void shape_map(sim_firmware &fw)
{
    // Drops the simulator's own regions, so the map has exactly the three added here.
    fw.clear_memory_map();
    fw.add_region(EfiRuntimeServicesCode, 0x80000000, 16, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME);
    fw.add_region(EfiConventionalMemory, 0x80010000, 256);
    fw.add_region(EfiMemoryMappedIO, 0x9000000, 1, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME);
    // Larger than the descriptor structure, so code that steps by sizeof instead of the reported
    // size would read wrong entries.
    fw.set_descriptor_size(48);
    fw.set_descriptor_version(3);
}

// Index of the first such call at or after from, or log.size() if there is none. Passing the
// previous hit plus one finds the next call; from must not exceed the log's size.
size_t position(const std::vector<service> &log, service which, size_t from = 0)
{
    return std::find(log.begin() + static_cast<std::ptrdiff_t>(from), log.end(), which) - log.begin();
}

TEST(FetchMmapRecord, TakesTheMapIntoARecordWithRoomToSpare)
{
    for (bool install : {false, true}) {
        SCOPED_TRACE(install ? "installed" : "private");
        sim_firmware fw;
        shape_map(fw);
        mmap_record *record = nullptr;
        ASSERT_EQ(fetch_mmap_record(&record, install), EFI_SUCCESS);
        ASSERT_NE(record, nullptr);

        // The spare room is counted in reported descriptors: 144 + 1536 = 1680 bytes, while
        // map_size below covers only the 144 in use.
        EXPECT_EQ(record->capacity, 3u * 48 + 32 * 48);
        EXPECT_EQ(record->map_size, 3u * 48);
        EXPECT_EQ(record->desc_size, 48u);
        EXPECT_EQ(record->desc_ver, 3u);
        // The key matches only if nothing changed the map after the fill.
        EXPECT_EQ(record->map_key, fw.map_key());
        auto expected = fw.memory_map();
        ASSERT_EQ(mmap_descriptor_count(record), expected.size());
        for (size_t i = 0; i < expected.size(); i++) {
            EXPECT_EQ(mmap_descriptor(record, i)->PhysicalStart, expected[i].PhysicalStart);
            EXPECT_EQ(mmap_descriptor(record, i)->Type, expected[i].Type);
            EXPECT_EQ(mmap_descriptor(record, i)->Attribute, expected[i].Attribute);
        }

        ASSERT_EQ(fw.allocated_pool().size(), 1u);
        EXPECT_EQ(fw.allocated_pool()[0].buffer, record);
        // Header and descriptors share one pool buffer, so a single free releases both.
        EXPECT_EQ(fw.allocated_pool()[0].size, sizeof(mmap_record) + record->capacity);
        EXPECT_EQ(fw.allocated_pool()[0].type, install ? EfiACPIReclaimMemory : EfiLoaderData);
        EXPECT_EQ(fw.config_table(QUARN_EFI_EXIT_MMAP_GUID), install ? record : nullptr);
        if (install) {
            // The table is in place before the map is taken.
            auto log = fw.call_log();
            size_t installed = position(log, service::InstallConfigurationTable);
            // The first GetMemoryMap is the probe for the size and the second is the fill. An
            // installation after the fill could allocate memory and make the map just taken out of
            // date.
            EXPECT_LT(installed, position(log, service::GetMemoryMap, position(log, service::GetMemoryMap) + 1));
        }
    }
}

TEST(FetchMmapRecord, AProbeThatDoesNotAskForMoreRoomIsALoadError)
{
    // EFI_SUCCESS is in the list too: a probe without a buffer has to answer EFI_BUFFER_TOO_SMALL,
    // and any of these three ends the fetch before it allocates.
    for (EFI_STATUS probe : {EFI_SUCCESS, EFI_DEVICE_ERROR, EFI_INVALID_PARAMETER}) {
        SCOPED_TRACE(probe);
        sim_firmware fw;
        fw.fail(service::GetMemoryMap, probe);
        // A recognisable value that is never dereferenced; it shows that a failed fetch does not
        // write the caller's pointer.
        mmap_record *record = reinterpret_cast<mmap_record *>(0x1234);
        EXPECT_EQ(fetch_mmap_record(&record, true), EFI_LOAD_ERROR);
        EXPECT_EQ(record, reinterpret_cast<mmap_record *>(0x1234));
        EXPECT_EQ(fw.calls(service::AllocatePool), 0u);
        EXPECT_EQ(fw.calls(service::InstallConfigurationTable), 0u);
    }
}

// Every later failure leaves nothing allocated or installed and returns the firmware's status.
TEST(FetchMmapRecord, FailuresUndoWhatWasDone)
{
    struct row {
        const char *name;
        bool install;
        // service::count_ marks the rows where no call is forced to fail and the grown map alone
        // causes the error.
        service failing;
        // Which call of the service fails: for GetMemoryMap, 2 lets the probe pass and hits the
        // fill.
        unsigned nth;
        EFI_STATUS status;
        unsigned grown;  // descriptors added right after the probe
    } rows[] = {
        {"pool allocation refused", true, service::AllocatePool, 1, EFI_OUT_OF_RESOURCES, 0},
        {"table install refused", true, service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES, 0},
        {"fill fails, installed", true, service::GetMemoryMap, 2, EFI_DEVICE_ERROR, 0},
        {"fill fails, private", false, service::GetMemoryMap, 2, EFI_DEVICE_ERROR, 0},
        {"map grew by 33 descriptors, installed", true, service::count_, 0, EFI_BUFFER_TOO_SMALL, 33},
        {"map grew by 33 descriptors, private", false, service::count_, 0, EFI_BUFFER_TOO_SMALL, 33},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        sim_firmware fw;
        shape_map(fw);
        if (r.failing != service::count_)
            fw.fail(r.failing, r.status, r.nth);
        // The record is sized from the probe for 1680 bytes, but the fill then meets 36
        // descriptors of 48 bytes, 1728 in total, and gets EFI_BUFFER_TOO_SMALL.
        if (r.grown)
            fw.after_call(service::GetMemoryMap, [&] { fw.grow_map(r.grown); });
        mmap_record *record = nullptr;
        EXPECT_EQ(fetch_mmap_record(&record, r.install), r.status);
        EXPECT_EQ(record, nullptr);
        EXPECT_TRUE(fw.allocated_pool().empty());
        EXPECT_EQ(fw.bad_frees(), 0u);
        EXPECT_EQ(fw.config_table(QUARN_EFI_EXIT_MMAP_GUID), nullptr);
        EXPECT_TRUE(fw.config_tables().empty());
        // In the rows left out here nothing was installed, so there is no removal to put in order.
        if (r.install && r.failing != service::AllocatePool && r.failing != service::InstallConfigurationTable) {
            // Removed from the tables first, then freed.
            auto log = fw.call_log();
            size_t fill = position(log, service::GetMemoryMap, position(log, service::GetMemoryMap) + 1);
            // Removal is a call of InstallConfigurationTable as well, so the search starts at the
            // fill to skip the installation before it.
            size_t removal = position(log, service::InstallConfigurationTable, fill);
            // In the other order the configuration table would point at freed memory for a moment.
            EXPECT_LT(removal, position(log, service::FreePool, fill));
        }
    }
}

// The exact limit: 3 + 32 = 35 descriptors of 48 bytes fill all 1680 bytes, and one more would
// make the fetch fail.
TEST(FetchMmapRecord, ThirtyTwoNewDescriptorsStillFit)
{
    sim_firmware fw;
    shape_map(fw);
    fw.after_call(service::GetMemoryMap, [&] { fw.grow_map(32); });
    mmap_record *record = nullptr;
    ASSERT_EQ(fetch_mmap_record(&record, false), EFI_SUCCESS);
    EXPECT_EQ(mmap_descriptor_count(record), 35u);
    EXPECT_EQ(record->map_size, record->capacity);
}

TEST(RefillMmapRecord, FillsTheSameRecordAgainInPlace)
{
    sim_firmware fw;
    shape_map(fw);
    mmap_record *record = nullptr;
    ASSERT_EQ(fetch_mmap_record(&record, true), EFI_SUCCESS);
    // Kept for comparison, since the refill overwrites the key in the record.
    uint64_t first_key = record->map_key;
    // Two more descriptors fit into the spare room, so the refill needs no new buffer.
    fw.grow_map(2);
    unsigned allocations = fw.calls(service::AllocatePool);

    ASSERT_EQ(refill_mmap_record(record), EFI_SUCCESS);
    EXPECT_NE(record->map_key, first_key);
    EXPECT_EQ(record->map_key, fw.map_key());
    EXPECT_EQ(mmap_descriptor_count(record), 5u);
    EXPECT_EQ(fw.calls(service::AllocatePool), allocations);
    // The installed pointer stays valid because the record has not moved.
    EXPECT_EQ(fw.config_table(QUARN_EFI_EXIT_MMAP_GUID), record);
    ASSERT_EQ(fw.allocated_pool().size(), 1u);
    EXPECT_EQ(fw.allocated_pool()[0].buffer, record);
}

}  // namespace
