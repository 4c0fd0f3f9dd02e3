// The graphics output protocol with its mode records, the two EDID protocols, and the marker of
// the graphics handle that is the console.
#pragma once

#include "uefi/types.h"

// Any value other than these may arrive from firmware: the fixed underlying type keeps it valid.
enum EFI_GRAPHICS_PIXEL_FORMAT : INT32 {
    PixelRedGreenBlueReserved8BitPerColor = 0,
    PixelBlueGreenRedReserved8BitPerColor = 1,
    PixelBitMask = 2,
    PixelBltOnly = 3,
    PixelFormatMax = 4,
};

// The bits of one pixel that each colour occupies, for PixelBitMask.
struct EFI_PIXEL_BITMASK {
    UINT32 RedMask;
    UINT32 GreenMask;
    UINT32 BlueMask;
    UINT32 ReservedMask;
};
static_assert(sizeof(EFI_PIXEL_BITMASK) == 16);

struct EFI_GRAPHICS_OUTPUT_MODE_INFORMATION {
    UINT32 Version;
    UINT32 HorizontalResolution;
    UINT32 VerticalResolution;
    EFI_GRAPHICS_PIXEL_FORMAT PixelFormat;
    EFI_PIXEL_BITMASK PixelInformation;
    UINT32 PixelsPerScanLine;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, HorizontalResolution) == 4);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, VerticalResolution) == 8);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelFormat) == 12);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelInformation) == 16);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelsPerScanLine) == 32);
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) == 36);

// The output's current mode; the firmware updates it on every SetMode.
struct EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE {
    UINT32 MaxMode;  // valid mode numbers are 0 to MaxMode - 1
    UINT32 Mode;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info;
    UINTN SizeOfInfo;
    EFI_PHYSICAL_ADDRESS FrameBufferBase;
    UINTN FrameBufferSize;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Mode) == 4);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Info) == 8);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferBase) == 24);
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE) == 40);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL {
    static constexpr EFI_GUID guid = {0x9042a9de, 0x23dc, 0x4a38, {0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a}};
    // *info is a new pool buffer of *size_of_info bytes, which the caller frees.
    efi_status (*QueryMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 mode_number, UINTN *size_of_info,
                            EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info);
    efi_status (*SetMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 mode_number);
    void *Blt;
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *Mode;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, SetMode) == 8);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, Mode) == 24);
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL) == 32);

// The EDID of the display in use (active) and the one the firmware read from it (discovered):
// one layout under two GUIDs.
struct EFI_EDID_PROTOCOL {
    UINT32 SizeOfEdid;
    UINT8 *Edid;  // NULL when there is none
};
static_assert(offsetof(EFI_EDID_PROTOCOL, Edid) == 8);
static_assert(sizeof(EFI_EDID_PROTOCOL) == 16);

struct EFI_EDID_ACTIVE_PROTOCOL : EFI_EDID_PROTOCOL {
    static constexpr EFI_GUID guid = {0xbd8c1056, 0x9f36, 0x44ec, {0x92, 0xa8, 0xa6, 0x33, 0x7f, 0x81, 0x79, 0x86}};
};
struct EFI_EDID_DISCOVERED_PROTOCOL : EFI_EDID_PROTOCOL {
    static constexpr EFI_GUID guid = {0x1c0c34f6, 0xd380, 0x41fa, {0xa0, 0x49, 0x8a, 0xd0, 0x6c, 0x1a, 0x66, 0xaa}};
};
static_assert(sizeof(EFI_EDID_ACTIVE_PROTOCOL) == 16 && sizeof(EFI_EDID_DISCOVERED_PROTOCOL) == 16);

// Installed on the handles of the console's output devices; only its presence counts, its
// interface is never read.
struct CONSOLE_OUT_DEVICE_MARKER {
    static constexpr EFI_GUID guid = {0xd3b36f2c, 0xd551, 0x11d4, {0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
};
