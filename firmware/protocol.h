// Typed protocol lookup: the protocol type carries its GUID.
#pragma once

#include "firmware/system_table.h"

template <typename Protocol>
efi_status locate_protocol(Protocol **interface)
{
    return boot_services()->LocateProtocol(&Protocol::guid, nullptr, reinterpret_cast<void **>(interface));
}

template <typename Protocol>
efi_status handle_protocol(EFI_HANDLE handle, Protocol **interface)
{
    return boot_services()->HandleProtocol(handle, &Protocol::guid, reinterpret_cast<void **>(interface));
}
