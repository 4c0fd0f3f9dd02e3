// Pool buffers and configuration-table installations handed straight to their guards.
#include "firmware/guarded_services.h"

#include <gtest/gtest.h>

#include "tests/sim/sim_firmware.h"
#include "firmware/kernel_tables.h"
#include "uefi/config_table_guids.h"

namespace {

using sim::service;
using sim::sim_firmware;

// Checks on the simulated firmware that a pool buffer or table handed to a guard is released when
// the guard goes out of scope, and that a refused call leaves the guard nothing to undo. The
// guards live in inner blocks, so their destructors have run before the checks behind the block.
// The sim_firmware is declared first and must outlive them.
TEST(AllocatePool, TheGuardHoldsWhatWasAllocated)
{
    sim_firmware fw;
    {
        pool_guard buffer;
        ASSERT_EQ(allocate_pool(EfiACPIReclaimMemory, 24, buffer), EFI_SUCCESS);
        auto pool = fw.allocated_pool();
        ASSERT_EQ(pool.size(), 1u);
        EXPECT_EQ(pool[0].buffer, buffer.get());
        EXPECT_EQ(pool[0].size, 24u);
        EXPECT_EQ(pool[0].type, EfiACPIReclaimMemory);
    }
    EXPECT_TRUE(fw.allocated_pool().empty());
    EXPECT_EQ(fw.bad_frees(), 0u);

    fw.fail(service::AllocatePool, EFI_OUT_OF_RESOURCES);
    {
        pool_guard buffer;
        EXPECT_EQ(allocate_pool(EfiLoaderData, 16, buffer), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(buffer.get(), nullptr);
    }
    // Calls are counted over the whole test, so one free means the empty guard made no call.
    EXPECT_EQ(fw.calls(service::FreePool), 1u) << "only the first buffer was freed";
}

TEST(InstallConfigTable, TheGuardRemovesOnlyWhatItInstalled)
{
    sim_firmware fw;
    int table = 0;
    {
        config_table_guard installed;
        ASSERT_EQ(install_config_table(QUARN_EFI_EXIT_MMAP_GUID, &table, installed), EFI_SUCCESS);
        EXPECT_EQ(fw.config_table(QUARN_EFI_EXIT_MMAP_GUID), &table);
    }
    EXPECT_EQ(fw.config_table(QUARN_EFI_EXIT_MMAP_GUID), nullptr);

    // A refused installation leaves the table that was there before in place.
    int earlier = 0;
    // Put in place directly on the simulator, so no guard owns this table.
    fw.install_config_table(QUARN_EFI_EXIT_MMAP_GUID, &earlier);
    fw.fail(service::InstallConfigurationTable, EFI_OUT_OF_RESOURCES);
    {
        config_table_guard installed;
        EXPECT_EQ(install_config_table(QUARN_EFI_EXIT_MMAP_GUID, &table, installed), EFI_OUT_OF_RESOURCES);
    }
    // A guard that undid the refused installation would have removed this entry.
    EXPECT_EQ(fw.config_table(QUARN_EFI_EXIT_MMAP_GUID), &earlier);
}

}  // namespace
