#include "firmware_tables.h"

#include "runtime_map.h"

namespace {

// Far more than any firmware registers; bounds the walk over a damaged table.
constexpr uint64_t MAX_CONFIG_TABLES = 1024;

bool guid_at(uint64_t address, const guid_bytes &guid)
{
    const auto *p = reinterpret_cast<const volatile uint8_t *>(address);
    for (int i = 0; i < 16; ++i)
        if (p[i] != guid.b[i])
            return false;
    return true;
}

}  // namespace

uint64_t find_config_table(uint64_t system_table, const guid_bytes &guid)
{
    const uint64_t count = load_u64(system_table + SYSTEM_TABLE_TABLE_COUNT);
    // A virtual address once the firmware has taken a virtual map.
    const uint64_t tables = to_physical(load_u64(system_table + SYSTEM_TABLE_TABLES));
    if (!plausible_address(tables) || count > MAX_CONFIG_TABLES)
        return 0;
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t entry = tables + i * CONFIG_TABLE_ENTRY_SIZE;
        if (guid_at(entry, guid))
            return load_u64(entry + 16);
    }
    return 0;
}
