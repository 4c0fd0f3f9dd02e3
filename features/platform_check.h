// Secure Boot state and the SMBIOS platform check that decides whether the virtual map is used.
#pragma once

#include "uefi/types.h"

enum secure_boot_state : uint32_t {
    secure_boot_undetermined = 1,
    secure_boot_disabled = 2,
    secure_boot_enabled = 3,
};

secure_boot_state query_secure_boot_state();
efi_status apply_virtual_map_quirk();
