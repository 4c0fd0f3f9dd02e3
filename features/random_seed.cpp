// The random-seed table for the kernel.
#include "features/random_seed.h"

// No seed sources are read yet: the quiet return of firmware without a random-number protocol.
efi_status publish_random_seed()
{
    return EFI_NOT_FOUND;
}
