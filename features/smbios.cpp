// Lookups in the firmware's SMBIOS structures, which are only ever read.
#include "features/smbios.h"

#include "firmware/protocol.h"

// Searching goes through the firmware's SMBIOS protocol, while fields and strings are then read
// straight from the record in memory, its Length both bounding the fields and locating the
// strings.
const EFI_SMBIOS_TABLE_HEADER *find_smbios_record(EFI_SMBIOS_TYPE type)
{
    EFI_SMBIOS_PROTOCOL *smbios = nullptr;
    if (locate_protocol(&smbios).failed())
        return nullptr;

    // The reserved handle makes GetNext start at the first structure instead of continuing after
    // an earlier one.
    EFI_SMBIOS_HANDLE handle = SMBIOS_HANDLE_PI_RESERVED;
    EFI_SMBIOS_TABLE_HEADER *record = nullptr;
    if (smbios->GetNext(smbios, &handle, &type, &record, nullptr).failed())
        return nullptr;
    return record;
}

bool smbios_record_holds(const EFI_SMBIOS_TABLE_HEADER *record, size_t offset, size_t size)
{
    return offset + size <= record->Length;
}

const char *find_smbios_string(const EFI_SMBIOS_TABLE_HEADER *record, const uint8_t *string_field)
{
    if (!record)
        return nullptr;
    auto *bytes = reinterpret_cast<const uint8_t *>(record);
    if (string_field < bytes || !smbios_record_holds(record, static_cast<size_t>(string_field - bytes), 1))
        return nullptr;
    uint8_t number = *string_field;
    if (number == 0)
        return nullptr;

    // The string area follows the formatted area; an empty string closes it.
    auto *text = reinterpret_cast<const char *>(bytes + record->Length);
    // Strings are numbered from 1: number 3 skips two, each pass ending just behind a NUL, and
    // number 1 skips none.
    for (uint8_t skipped = 1; skipped < number; skipped++) {
        if (*text == '\0')
            return nullptr;
        while (*text != '\0')
            text++;
        text++;
    }
    return text;
}
