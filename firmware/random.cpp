// Random bytes from the firmware's default random-number algorithm.
#include "firmware/random.h"

#include "firmware/protocol.h"
#include "uefi/rng.h"

efi_status efi_get_random_bytes(uint64_t count, void *buffer)
{
    // EFI_NOT_FOUND here means the firmware has no generator: callers tell that case apart.
    EFI_RNG_PROTOCOL *rng = nullptr;
    efi_status status = locate_protocol(&rng);
    if (status.failed())
        return status;
    // A NULL algorithm selects the firmware's default one.
    return rng->GetRNG(rng, nullptr, count, static_cast<UINT8 *>(buffer));
}
