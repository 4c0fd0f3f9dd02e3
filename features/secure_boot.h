// UEFI Secure Boot state, classified from the firmware's variables.
#pragma once

#include "uefi/types.h"

enum secure_boot_state : uint32_t {
    secure_boot_undetermined = 1,
    secure_boot_disabled = 2,
    secure_boot_enabled = 3,
};

// Only reads variables; prints an error when "SecureBoot" cannot be read and a note when the
// state is enabled.
secure_boot_state query_secure_boot_state();
