// The SMBIOS platform check that decides whether the runtime services may be virtually mapped.
#pragma once

#include "uefi/types.h"

// Turns the virtual map off (sets no_virtual_map) unless the SMBIOS processor record names one
// of the machines whose firmware needs it; on those it warns and leaves the switch as it is,
// never clearing it. Always EFI_SUCCESS.
efi_status apply_virtual_map_quirk();
