// Lookup of a firmware configuration table by GUID.
#pragma once

#include "uefi/types.h"

// The VendorTable of the first configuration table with this GUID, or NULL.
void *find_config_table(EFI_GUID guid);
