// GUID comparison, byte for byte.
#include "uefi/types.h"

// Comparing raw bytes relies on EFI_GUID having no padding between or after its fields.
bool guid_equal(const EFI_GUID &a, const EFI_GUID &b)
{
    auto *x = reinterpret_cast<const UINT8 *>(&a);
    auto *y = reinterpret_cast<const UINT8 *>(&b);
    for (size_t i = 0; i < sizeof(EFI_GUID); i++)
        if (x[i] != y[i])
            return false;
    return true;
}
