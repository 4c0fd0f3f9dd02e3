// The image's entry point and the main boot sequence.
#pragma once

#include "uefi/loaded_image.h"

extern "C" EFI_STATUS boot_image_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *table);

efi_status run_boot_sequence(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                             EFI_PHYSICAL_ADDRESS image_address, const char *command_line);

// The main sequence's check of the firmware's runtime-properties table: sets no_virtual_map
// when the table leaves SetVirtualAddressMap out, and never clears it.
void check_runtime_properties();

// The empty memory-reservation entry handed to the kernel as a configuration table.
struct memreserve_entry {
    uint32_t size;
    uint32_t count;
    uint64_t next;
};
static_assert(sizeof(memreserve_entry) == 16);
