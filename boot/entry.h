// The image's entry point.
#pragma once

#include "uefi/tables.h"

extern "C" EFI_STATUS boot_image_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *table);
