// Boot services whose resource goes straight into its scoped guard.
#include "firmware/guarded_services.h"

// The caller's guard receives the resource only once the firmware reports success, and the
// firmware's status is returned unchanged. hold() overwrites without releasing, so the guard must
// arrive empty.
efi_status allocate_pool(EFI_MEMORY_TYPE type, uint64_t size, pool_guard &buffer)
{
    void *allocated = nullptr;
    efi_status status = boot_services()->AllocatePool(type, size, &allocated);
    if (status.ok())
        buffer.hold(allocated);
    return status;
}

efi_status install_config_table(const EFI_GUID &guid, void *table, config_table_guard &installed)
{
    efi_status status = boot_services()->InstallConfigurationTable(&guid, table);
    if (status.ok())
        installed.hold(guid);
    return status;
}
