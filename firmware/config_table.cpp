// Configuration-table lookup by GUID, in table order.
#include "firmware/config_table.h"

#include "firmware/system_table.h"

// Walks the system table's array from the start and stops at the first match; with zero entries
// the array is never read.
void *find_config_table(EFI_GUID guid)
{
    uint64_t entries = system_table->NumberOfTableEntries;
    EFI_CONFIGURATION_TABLE *tables = system_table->ConfigurationTable;
    for (uint64_t i = 0; i < entries; i++)
        if (guid_equal(tables[i].VendorGuid, guid))
            return tables[i].VendorTable;
    return nullptr;
}
