// Secure Boot state and the SMBIOS platform check that decides whether the virtual map is used.
#include "features/platform_check.h"

#include "options/switches.h"

// No firmware variables are read yet: the state stays undetermined.
secure_boot_state query_secure_boot_state()
{
    return secure_boot_undetermined;
}

// No platform is recognised yet: the runtime services keep their physical addresses.
efi_status apply_virtual_map_quirk()
{
    no_virtual_map = 1;
    return EFI_SUCCESS;
}
