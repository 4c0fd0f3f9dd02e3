// The memory-attribute protocol: page attributes (EFI_MEMORY_RO, EFI_MEMORY_XP, ...) of a range.
#pragma once

#include "uefi/types.h"

// The firmware fills in this table, so the order of the entries is fixed; the static guid takes no
// room in it.
struct EFI_MEMORY_ATTRIBUTE_PROTOCOL {
    static constexpr EFI_GUID guid = {0xf4560cf6, 0x40ec, 0x4b4a, {0xa1, 0x92, 0xbf, 0x1d, 0x57, 0xd0, 0xb1, 0x89}};
    efi_status (*GetMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self, EFI_PHYSICAL_ADDRESS base,
                                      UINT64 length, UINT64 *attributes);
    // Adds the given bits and leaves others as they are, so making a read-only range writable
    // takes ClearMemoryAttributes. base and length must be page-aligned.
    efi_status (*SetMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self, EFI_PHYSICAL_ADDRESS base,
                                      UINT64 length, UINT64 attributes);
    efi_status (*ClearMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self, EFI_PHYSICAL_ADDRESS base,
                                        UINT64 length, UINT64 attributes);
};
// Swapping Set and Clear would still compile without these checks, since their signatures are
// identical.
static_assert(offsetof(EFI_MEMORY_ATTRIBUTE_PROTOCOL, SetMemoryAttributes) == 8);
static_assert(offsetof(EFI_MEMORY_ATTRIBUTE_PROTOCOL, ClearMemoryAttributes) == 16);
