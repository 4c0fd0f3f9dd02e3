// The load-file protocol (second form), through which firmware offers a file on a device path.
#pragma once

#include "uefi/device_path.h"

struct EFI_LOAD_FILE2_PROTOCOL {
    static constexpr EFI_GUID guid = {0x4006c0c1, 0xfcb3, 0x403e, {0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d}};
    // With a NULL buffer or a *size too small: EFI_BUFFER_TOO_SMALL and the size needed in *size.
    // boot_policy must be FALSE for this form of the protocol.
    efi_status (*LoadFile)(EFI_LOAD_FILE2_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *file_path, BOOLEAN boot_policy,
                           UINTN *size, void *buffer);
};
static_assert(sizeof(EFI_LOAD_FILE2_PROTOCOL) == 8);
