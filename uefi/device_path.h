// Device paths: the node header, the node kinds the system reads or builds, and the protocol that
// turns a text device path into nodes.
#pragma once

#include "uefi/types.h"

// A device path is a run of nodes, each a header and Length bytes in all (header included), ended
// by an end node. Nodes need not be aligned, so the header is bytes only.
struct EFI_DEVICE_PATH_PROTOCOL {
    static constexpr EFI_GUID guid = {0x09576e91, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
    UINT8 Type;
    UINT8 SubType;
    UINT8 Length[2];  // little-endian
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4);
static_assert(alignof(EFI_DEVICE_PATH_PROTOCOL) == 1);

constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
constexpr UINT8 MEDIA_VENDOR_DP = 0x03;
constexpr UINT8 MEDIA_FILEPATH_DP = 0x04;
constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7F;
constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xFF;

// A media vendor node: the vendor's GUID names the medium.
struct [[gnu::packed]] VENDOR_DEVICE_PATH {
    EFI_DEVICE_PATH_PROTOCOL Header;
    EFI_GUID Guid;
};
static_assert(sizeof(VENDOR_DEVICE_PATH) == 20);
static_assert(offsetof(VENDOR_DEVICE_PATH, Guid) == 4);

// A file-path node: (Length - 4) / 2 UTF-16 units of a path name, normally NUL-terminated.
struct FILEPATH_DEVICE_PATH {
    EFI_DEVICE_PATH_PROTOCOL Header;
    CHAR16 PathName[];
};
static_assert(offsetof(FILEPATH_DEVICE_PATH, PathName) == 4);

struct EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL {
    static constexpr EFI_GUID guid = {0x05c99a21, 0xc70f, 0x4ad2, {0x8a, 0x5f, 0x35, 0xdf, 0x33, 0x43, 0xf5, 0x1e}};
    void *ConvertTextToDeviceNode;
    // A new pool buffer holding the whole path, or NULL; the caller frees it.
    EFI_DEVICE_PATH_PROTOCOL *(*ConvertTextToDevicePath)(const CHAR16 *text);
};
static_assert(offsetof(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL, ConvertTextToDevicePath) == 8);
