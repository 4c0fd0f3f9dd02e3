// PCI bus-master shutdown before the exit. Two passes over one list of PCI I/O handles: the
// first disconnects drivers (which stops the devices they drive), the second clears Bus Master
// Enable on the bridges, which cuts off DMA from everything behind them.
#include "features/pci.h"

#include "firmware/console.h"
#include "firmware/guards.h"
#include "firmware/protocol.h"
#include "firmware/system_table.h"
#include "uefi/pci_io.h"

namespace {

constexpr UINT32 command_register_offset = 0x04;
constexpr UINT32 class_word_offset = 0x0A;
constexpr uint16_t bus_master_enable = 0x0004;
constexpr uint16_t vga_display_class = 0x0300;
constexpr uint16_t pci_bridge_class = 0x0604;

// The handle's PCI I/O interface; NULL when HandleProtocol fails or answers a NULL interface.
EFI_PCI_IO_PROTOCOL *pci_io_of(EFI_HANDLE handle)
{
    EFI_PCI_IO_PROTOCOL *pci = nullptr;
    if (handle_protocol(handle, &pci).failed())
        return nullptr;
    return pci;
}

efi_status read_config_word(EFI_PCI_IO_PROTOCOL *pci, UINT32 offset, uint16_t *value)
{
    return pci->Pci.Read(pci, EfiPciIoWidthUint16, offset, 1, value);
}

efi_status write_config_word(EFI_PCI_IO_PROTOCOL *pci, UINT32 offset, uint16_t value)
{
    return pci->Pci.Write(pci, EfiPciIoWidthUint16, offset, 1, &value);
}

// The bus number of the device; false when the firmware cannot locate it.
bool bus_number(EFI_PCI_IO_PROTOCOL *pci, UINTN *bus)
{
    UINTN segment = 0, device = 0, function = 0;
    return pci->GetLocation(pci, &segment, bus, &device, &function).ok();
}

// Devices on bus 0 and VGA-compatible displays keep their drivers; so does any device that
// cannot be located or classified.
bool should_disconnect(EFI_PCI_IO_PROTOCOL *pci)
{
    UINTN bus = 0;
    if (!bus_number(pci, &bus) || bus == 0)
        return false;
    uint16_t class_word = 0;
    if (read_config_word(pci, class_word_offset, &class_word).failed())
        return false;
    return class_word != vga_display_class;
}

void disconnect_devices(EFI_HANDLE *handles, UINTN count)
{
    for (UINTN i = 0; i < count; i++) {
        EFI_PCI_IO_PROTOCOL *pci = pci_io_of(handles[i]);
        if (pci && should_disconnect(pci))
            (void)boot_services()->DisconnectController(handles[i], nullptr, nullptr);
    }
}

// Clears Bus Master Enable on a PCI-to-PCI bridge where it is set, leaving every other bit.
void stop_bridge_bus_mastering(EFI_PCI_IO_PROTOCOL *pci)
{
    uint16_t class_word = 0;
    if (read_config_word(pci, class_word_offset, &class_word).failed() || class_word != pci_bridge_class)
        return;
    uint16_t command = 0;
    if (read_config_word(pci, command_register_offset, &command).failed() || !(command & bus_master_enable))
        return;
    if (write_config_word(pci, command_register_offset, uint16_t(command & ~bus_master_enable)).failed())
        log_message(LOG_ERROR "ERROR: Failed to disable PCI busmastering\n");
}

void stop_bridges(EFI_HANDLE *handles, UINTN count)
{
    for (UINTN i = 0; i < count; i++)
        if (EFI_PCI_IO_PROTOCOL *pci = pci_io_of(handles[i]))
            stop_bridge_bus_mastering(pci);
}

}  // namespace

void stop_pci_dma()
{
    UINTN count = 0;
    EFI_HANDLE *handles = nullptr;
    efi_status status =
        boot_services()->LocateHandleBuffer(ByProtocol, &EFI_PCI_IO_PROTOCOL::guid, nullptr, &count, &handles);
    if (status.failed()) {
        log_message(LOG_ERROR "ERROR: Failed to locate PCI I/O handles\n");
        return;
    }
    pool_guard handle_buffer(handles);
    if (!handles)
        return;

    disconnect_devices(handles, count);
    stop_bridges(handles, count);
}
