// Simulated configuration tables: InstallConfigurationTable adds, replaces or (with NULL) removes
// an entry, and the system table always lists the current entries.
#include <algorithm>

#include "tests/sim/sim_state.h"

namespace sim {
namespace {

// Must run after each change to s.config: adding an entry can move the vector's storage, which
// would leave the system table pointing at the old array. An empty list is published as a null
// pointer with a count of 0.
void publish(state &s)
{
    s.system.NumberOfTableEntries = s.config.size();
    s.system.ConfigurationTable = s.config.empty() ? nullptr : s.config.data();
}

EFI_STATUS update_table(state &s, const EFI_GUID &guid, void *table)
{
    auto found = std::find_if(s.config.begin(), s.config.end(),
                              [&](const EFI_CONFIGURATION_TABLE &t) { return guid_equal(t.VendorGuid, guid); });
    // A null table means removal. Removing a GUID that is not listed changes nothing and reports
    // EFI_NOT_FOUND.
    if (!table) {
        if (found == s.config.end())
            return EFI_NOT_FOUND;
        s.config.erase(found);
    } else if (found != s.config.end()) {
        // Replacing in place keeps the entry's position and the number of entries.
        found->VendorTable = table;
    } else {
        s.config.push_back({guid, table});
    }
    publish(s);
    return EFI_SUCCESS;
}

efi_status install_configuration_table(const EFI_GUID *guid, void *table)
{
    if (auto failure = enter(service::InstallConfigurationTable))
        return leave(service::InstallConfigurationTable, *failure);
    if (!guid)
        return leave(service::InstallConfigurationTable, EFI_INVALID_PARAMETER);
    return leave(service::InstallConfigurationTable, update_table(current(), *guid, table));
}

}  // namespace

void install_table_services(state &s)
{
    s.boot.InstallConfigurationTable = install_configuration_table;
    publish(s);
}

// Calls update_table directly, without enter and leave, so a failure injected into
// InstallConfigurationTable does not affect a test's own setup.
void sim_firmware::install_config_table(const EFI_GUID &guid, void *table) { (void)update_table(*state_, guid, table); }

void *sim_firmware::config_table(const EFI_GUID &guid) const
{
    for (const EFI_CONFIGURATION_TABLE &t : state_->config)
        if (guid_equal(t.VendorGuid, guid))
            return t.VendorTable;
    return nullptr;
}

std::vector<EFI_CONFIGURATION_TABLE> sim_firmware::config_tables() const { return state_->config; }

}  // namespace sim
