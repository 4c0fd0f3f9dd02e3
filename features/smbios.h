// Lookups in the firmware's SMBIOS structures, which are only ever read.
#pragma once

#include <stddef.h>

#include "uefi/smbios.h"

// The first structure of the type in the firmware's table, or NULL (no SMBIOS protocol, none
// of that type).
const EFI_SMBIOS_TABLE_HEADER *find_smbios_record(EFI_SMBIOS_TYPE type);

// Whether the record's formatted area (its Length) holds the size bytes at offset: fields past
// it belong to a later version of the structure and are not there.
bool smbios_record_holds(const EFI_SMBIOS_TABLE_HEADER *record, size_t offset, size_t size);

// The string that a one-byte string-number field of the record names, or NULL: no record, a
// field outside the formatted area, string number 0, or a number past the closing empty string.
const char *find_smbios_string(const EFI_SMBIOS_TABLE_HEADER *record, const uint8_t *string_field);
