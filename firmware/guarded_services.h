// Boot services whose resource goes straight into its scoped guard, so that no path can hold
// the resource without the guard.
#pragma once

#include "firmware/guards.h"

// On success the (empty) guard holds the new pool buffer; on failure it stays empty.
efi_status allocate_pool(EFI_MEMORY_TYPE type, uint64_t size, pool_guard &buffer);

// On success the (empty) guard holds the installation and removes the table again unless it is
// released; on failure it stays empty.
efi_status install_config_table(const EFI_GUID &guid, void *table, config_table_guard &installed);
