// The random-number protocol and the algorithm identifiers the system asks it for.
#pragma once

#include "uefi/types.h"

// Entropy straight from the noise source, without conditioning.
constexpr EFI_GUID EFI_RNG_ALGORITHM_RAW = {0xe43176d7, 0xb6e8, 0x4827, {0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61}};

struct EFI_RNG_PROTOCOL {
    static constexpr EFI_GUID guid = {0x3152bca5, 0xeade, 0x433d, {0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44}};
    void *GetInfo;
    // A NULL algorithm selects the firmware's default one.
    efi_status (*GetRNG)(EFI_RNG_PROTOCOL *self, const EFI_GUID *algorithm, UINTN length, UINT8 *value);
};
static_assert(offsetof(EFI_RNG_PROTOCOL, GetRNG) == 8);
