// Copy and fill: the firmware's CopyMem and SetMem while boot services last, byte loops once the
// exit has begun. These also serve as memcpy, memmove and memset of the carried libraries, so the
// loops must never be turned into calls of those very routines: their volatile accesses keep the
// compiler from recognising them as a copy or a fill.
#include "firmware/memory.h"

#include "firmware/system_table.h"

namespace {

// The firmware may do the work: boot services exist and the exit has not begun.
EFI_BOOT_SERVICES *firmware_copy_services()
{
    EFI_BOOT_SERVICES *services = boot_services();
    return exit_boot_services_called ? nullptr : services;
}

}  // namespace

void *fw_memmove(void *destination, const void *source, uint64_t count)
{
    if (EFI_BOOT_SERVICES *services = firmware_copy_services()) {
        services->CopyMem(destination, source, count);
        return destination;
    }
    auto *to = static_cast<volatile uint8_t *>(destination);
    auto *from = static_cast<const volatile uint8_t *>(source);
    auto to_address = reinterpret_cast<uintptr_t>(destination);
    auto from_address = reinterpret_cast<uintptr_t>(source);
    // A destination inside the source range would overwrite bytes not yet read: copy downward.
    if (from_address <= to_address && to_address - from_address < count) {
        for (uint64_t i = count; i > 0; i--)
            to[i - 1] = from[i - 1];
    } else {
        for (uint64_t i = 0; i < count; i++)
            to[i] = from[i];
    }
    return destination;
}

void *fw_memset(void *buffer, int32_t value, uint64_t count)
{
    auto byte = static_cast<uint8_t>(value);
    if (EFI_BOOT_SERVICES *services = firmware_copy_services()) {
        services->SetMem(buffer, count, byte);
        return buffer;
    }
    auto *to = static_cast<volatile uint8_t *>(buffer);
    for (uint64_t i = 0; i < count; i++)
        to[i] = byte;
    return buffer;
}
