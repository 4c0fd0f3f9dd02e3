// Protocols the boot path uses, each carrying its GUID so lookups are typed.
#pragma once

#include "uefi/tables.h"

// Mirrors a record that the firmware owns and fills in. Only the static guid is ours, and it adds
// nothing to the layout.
struct EFI_LOADED_IMAGE_PROTOCOL {
    static constexpr EFI_GUID guid = {0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
    // Four bytes of padding follow, putting ParentHandle at offset 8.
    UINT32 Revision;
    EFI_HANDLE ParentHandle;
    EFI_SYSTEM_TABLE *SystemTable;
    EFI_HANDLE DeviceHandle;
    void *FilePath;
    void *Reserved;
    // Counts bytes, not characters: options of ten CHAR16 units make 20.
    UINT32 LoadOptionsSize;
    void *LoadOptions;
    void *ImageBase;
    UINT64 ImageSize;
    EFI_MEMORY_TYPE ImageCodeType;
    EFI_MEMORY_TYPE ImageDataType;
    void *Unload;
};
// Five pointers from offset 8 end at 0x30, where the size sits; padding after its 4 bytes moves
// LoadOptions to 0x38.
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 0x30);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions) == 0x38);
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 0x60);

struct EFI_RNG_PROTOCOL {
    static constexpr EFI_GUID guid = {0x3152bca5, 0xeade, 0x433d, {0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44}};
    void *GetInfo;
    // A NULL algorithm leaves the choice to the firmware; value must have room for length bytes.
    EFI_STATUS (*GetRNG)(EFI_RNG_PROTOCOL *self, const EFI_GUID *algorithm, UINTN length, UINT8 *value);
};

struct EFI_MEMORY_ATTRIBUTE_PROTOCOL {
    static constexpr EFI_GUID guid = {0xf4560cf6, 0x40ec, 0x4b4a, {0xa1, 0x92, 0xbf, 0x1d, 0x57, 0xd0, 0xb1, 0x89}};
    EFI_STATUS (*GetMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self, EFI_PHYSICAL_ADDRESS base,
                                      UINT64 length, UINT64 *attributes);
    // Set only turns bits on and Clear only turns them off, so replacing one attribute with
    // another takes both calls.
    EFI_STATUS (*SetMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self, EFI_PHYSICAL_ADDRESS base,
                                      UINT64 length, UINT64 attributes);
    EFI_STATUS (*ClearMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self, EFI_PHYSICAL_ADDRESS base,
                                        UINT64 length, UINT64 attributes);
};
