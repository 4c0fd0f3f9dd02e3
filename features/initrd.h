// The initial RAM disk: from the firmware's load-file provider on the media path, or else from
// the files that "initrd=" options name; measured and handed to the kernel in initrd_table.
#pragma once

#include "firmware/kernel_tables.h"
#include "uefi/device_path.h"
#include "uefi/loaded_image.h"

// The device path on which firmware offers the initial RAM disk: one vendor media node named
// by QUARN_EFI_INITRD_MEDIA_GUID, then the end node.
struct [[gnu::packed]] initrd_media_device_path {
    VENDOR_DEVICE_PATH vendor;
    EFI_DEVICE_PATH_PROTOCOL end;
};
static_assert(sizeof(initrd_media_device_path) == 24);

extern const initrd_media_device_path initrd_media_path;

// Loads, measures and installs the initial RAM disk; *table (when table is not NULL) receives
// the installed table. The firmware's provider is asked first and places the disk below
// hard_limit; only when it is missing, or finds no pages, are the files tried, below soft_limit
// and then hard_limit. A NULL loaded image turns the files off. No disk at all, and "noinitrd",
// are a success with nothing installed; a failure has been reported.
efi_status load_initrd_image(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint64_t soft_limit, uint64_t hard_limit,
                             initrd_table **table);
