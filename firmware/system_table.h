// The global system-table pointer through which every firmware call runs.
#pragma once

#include "uefi/tables.h"

// Set once by the entry point, before anything else runs.
extern EFI_SYSTEM_TABLE *system_table;

// Each accessor reads the table when it runs; nothing keeps a copy of these pointers.
inline EFI_BOOT_SERVICES *boot_services() { return system_table->BootServices; }
inline EFI_RUNTIME_SERVICES *runtime_services() { return system_table->RuntimeServices; }
