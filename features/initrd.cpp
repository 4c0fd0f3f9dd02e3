// The initial RAM disk and files named by load options.
#include "features/initrd.h"

// No initial RAM disk is looked for yet: the boot goes on without one, as when none exists.
efi_status load_initrd_image(EFI_LOADED_IMAGE_PROTOCOL *, uint64_t, uint64_t, initrd_table **)
{
    return EFI_SUCCESS;
}

// No load options are searched yet: the option names no file.
efi_status load_files_from_option(EFI_LOADED_IMAGE_PROTOCOL *, const CHAR16 *, uint64_t, uint64_t, uint64_t,
                                  EFI_PHYSICAL_ADDRESS *, uint64_t *)
{
    return EFI_NOT_READY;
}
