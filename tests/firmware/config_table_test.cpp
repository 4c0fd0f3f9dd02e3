// Configuration-table lookup: table order, byte-exact GUIDs, NULL when absent.
#include "firmware/config_table.h"

#include <gtest/gtest.h>

#include "firmware/kernel_tables.h"
#include "tests/sim/sim_firmware.h"
#include "uefi/config_table_guids.h"

namespace {

// Equals EFI_DTB_TABLE_GUID except in the last byte, 0xe1 where that has 0xe0, so a comparison
// that stops even one byte early would accept it.
constexpr EFI_GUID near_dtb = {0xb1b621d5, 0xf19c, 0x41a5, {0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe1}};

TEST(FindConfigTable, WalksTheEntriesInOrder)
{
    // Only the addresses matter: each tells which entry a lookup returned.
    int first = 0, second = 0, other = 0;
    EFI_CONFIGURATION_TABLE entries[] = {
        {QUARN_EFI_EXIT_MMAP_GUID, &other},
        {EFI_DTB_TABLE_GUID, &first},
        {EFI_DTB_TABLE_GUID, &second},
    };
    struct row {
        const char *name;
        uint64_t count;
        EFI_GUID wanted;
        void *expected;
    } rows[] = {
        {"the first of two with the same GUID", 3, EFI_DTB_TABLE_GUID, &first},
        {"the first entry", 3, QUARN_EFI_EXIT_MMAP_GUID, &other},
        {"a GUID differing in its last byte", 3, near_dtb, nullptr},
        {"an absent GUID", 3, EFI_RT_PROPERTIES_TABLE_GUID, nullptr},
        {"entries past the count are not looked at", 1, EFI_DTB_TABLE_GUID, nullptr},
        {"no entries", 0, QUARN_EFI_EXIT_MMAP_GUID, nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        sim::sim_firmware fw;
        // The entries are put in place directly because InstallConfigurationTable updates an entry
        // whose GUID is already there, and so would not leave two with the same one.
        fw.table()->ConfigurationTable = entries;
        fw.table()->NumberOfTableEntries = r.count;
        EXPECT_EQ(find_config_table(r.wanted), r.expected);
    }
}

// The same lookup is made before and after the installation, so an earlier miss must not be
// remembered.
TEST(FindConfigTable, SeesTablesTheFirmwareInstalled)
{
    sim::sim_firmware fw;
    int tree = 0;
    EXPECT_EQ(find_config_table(EFI_DTB_TABLE_GUID), nullptr);
    fw.install_config_table(EFI_DTB_TABLE_GUID, &tree);
    EXPECT_EQ(find_config_table(EFI_DTB_TABLE_GUID), &tree);
}

}  // namespace
