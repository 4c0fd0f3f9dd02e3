// The SMBIOS protocol, which walks the firmware's SMBIOS structures, and the leading fields of the
// processor record.
#pragma once

#include "uefi/types.h"

using EFI_SMBIOS_HANDLE = UINT16;
using EFI_SMBIOS_TYPE = UINT8;

// As the handle that GetNext starts from: the start of the table.
constexpr EFI_SMBIOS_HANDLE SMBIOS_HANDLE_PI_RESERVED = 0xFFFE;

constexpr EFI_SMBIOS_TYPE SMBIOS_TYPE_PROCESSOR_INFORMATION = 4;

// Every structure starts so; its string area follows at the structure's address plus Length,
// NUL-terminated strings numbered from 1 and closed by an empty one. Structures follow one
// another without alignment.
struct [[gnu::packed]] EFI_SMBIOS_TABLE_HEADER {
    EFI_SMBIOS_TYPE Type;
    UINT8 Length;  // of the formatted area, this header included
    EFI_SMBIOS_HANDLE Handle;
};
static_assert(sizeof(EFI_SMBIOS_TABLE_HEADER) == 4);

// The processor record (type 4) up to its version string; further fields follow, within Length.
struct [[gnu::packed]] SMBIOS_PROCESSOR_INFORMATION {
    EFI_SMBIOS_TABLE_HEADER Hdr;
    UINT8 Socket;  // string number
    UINT8 ProcessorType;
    UINT8 ProcessorFamily;
    UINT8 ProcessorManufacturer;  // string number
    UINT8 ProcessorId[8];  // little-endian
    UINT8 ProcessorVersion;  // string number; 0: none
};
static_assert(offsetof(SMBIOS_PROCESSOR_INFORMATION, ProcessorId) == 8);
static_assert(offsetof(SMBIOS_PROCESSOR_INFORMATION, ProcessorVersion) == 16);

struct EFI_SMBIOS_PROTOCOL {
    static constexpr EFI_GUID guid = {0x03583ff6, 0xcb36, 0x4940, {0x94, 0x7e, 0xb9, 0xb3, 0x9f, 0x4a, 0xfa, 0xf7}};
    void *Add;
    void *UpdateString;
    void *Remove;
    // From the structure after *handle (SMBIOS_HANDLE_PI_RESERVED: from the start), the next one of
    // *type (NULL: of any type); *handle and *record receive it. producer may be NULL.
    efi_status (*GetNext)(const EFI_SMBIOS_PROTOCOL *self, EFI_SMBIOS_HANDLE *handle, EFI_SMBIOS_TYPE *type,
                          EFI_SMBIOS_TABLE_HEADER **record, EFI_HANDLE *producer);
    UINT8 MajorVersion;
    UINT8 MinorVersion;
};
static_assert(offsetof(EFI_SMBIOS_PROTOCOL, GetNext) == 24);
static_assert(offsetof(EFI_SMBIOS_PROTOCOL, MajorVersion) == 32);
