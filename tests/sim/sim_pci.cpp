// Simulated PCI I/O protocol: one handle per PCI function, each with its own configuration
// space and location, per-device failures, and a log of every configuration access.
#include <cstdlib>
#include <cstring>

#include "tests/sim/sim_state.h"

namespace sim {
namespace {

// Finds the record by the address of the protocol embedded in it, so self must be the very pointer
// that add_pci_device installed. A copy of the protocol, or a null pointer, gives nullptr, which
// the callers turn into EFI_INVALID_PARAMETER.
sim_pci_function *function_of(state &s, EFI_PCI_IO_PROTOCOL *self)
{
    for (sim_pci_function &function : s.pci_functions)
        if (&function.protocol == self)
            return &function;
    return nullptr;
}

uint64_t item_size(EFI_PCI_IO_PROTOCOL_WIDTH width)
{
    switch (width) {
    case EfiPciIoWidthUint8: return 1;
    case EfiPciIoWidthUint16: return 2;
    case EfiPciIoWidthUint32: return 4;
    case EfiPciIoWidthUint64: return 8;
    // The FIFO and fill widths end up here; access_size takes the 0 as an invalid width.
    default: return 0;
    }
}

// Checks the arguments of one access and gives the byte count it moves.
EFI_STATUS access_size(sim_pci_function *function, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count,
                       void *buffer, uint64_t *size)
{
    uint64_t item = item_size(width);
    if (!function || !buffer || item == 0)
        return EFI_INVALID_PARAMETER;
    *size = item * count;
    // The count is tested alone first because item * count can wrap: 2^61 items of 8 bytes would
    // come to 0. Past that test the sum is exact. With 256 bytes of space, one 32-bit item at 0xFC
    // ends at 256 and passes, while two end at 260 and are refused.
    if (count > function->config.size() || offset + *size > function->config.size())
        return EFI_UNSUPPORTED;
    return EFI_SUCCESS;
}

EFI_STATUS record(service which, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count,
                  const sim_pci_function *function, const void *data, uint64_t size, EFI_STATUS status)
{
    const auto *bytes = static_cast<const uint8_t *>(data);
    // A failed access comes with a null pointer and size 0, which gives an empty byte vector. The
    // function may be null too, and the entry then carries a null handle.
    current().pci_log.push_back({function ? function->handle : nullptr, which == service::PciWrite, width, offset,
                                 count, std::vector<uint8_t>(bytes, bytes + size), status});
    return leave(which, status);
}

// The status a device's own failures give this access (EFI_SUCCESS when none applies).
EFI_STATUS configured_status(service which, const sim_pci_function &function, UINT32 offset)
{
    if (which == service::PciWrite)
        return function.setup.write_status;
    // Only the starting offset is looked up: a failure set for 0x06 does not touch a 32-bit read
    // that starts at 0x04 and covers it.
    auto failure = function.setup.read_failures.find(offset);
    return failure == function.setup.read_failures.end() ? EFI_SUCCESS : failure->second;
}

efi_status config_access(service which, EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset,
                         UINTN count, void *buffer)
{
    // A failure injected for the whole service returns before the device is looked up and leaves
    // no entry in pci_log; the failures below are logged.
    if (auto failure = enter(which))
        return leave(which, *failure);
    sim_pci_function *function = function_of(current(), self);
    uint64_t size = 0;
    EFI_STATUS status = access_size(function, width, offset, count, buffer, &size);
    // Success from access_size also means that function is not null, so it may be dereferenced
    // here.
    if (status == EFI_SUCCESS)
        status = configured_status(which, *function, offset);
    if (status != EFI_SUCCESS)
        return record(which, width, offset, count, function, nullptr, 0, status);
    uint8_t *config = function->config.data() + offset;
    if (which == service::PciWrite)
        std::memcpy(config, buffer, size);
    else
        std::memcpy(buffer, config, size);
    // For a read, the copy above has already filled the buffer, so the log holds the bytes
    // delivered; for a write, it holds the bytes stored.
    return record(which, width, offset, count, function, buffer, size, EFI_SUCCESS);
}

efi_status pci_read(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count,
                    void *buffer)
{
    return config_access(service::PciRead, self, width, offset, count, buffer);
}

efi_status pci_write(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count,
                     void *buffer)
{
    return config_access(service::PciWrite, self, width, offset, count, buffer);
}

efi_status get_location(EFI_PCI_IO_PROTOCOL *self, UINTN *segment, UINTN *bus, UINTN *device, UINTN *function)
{
    if (auto failure = enter(service::PciGetLocation))
        return leave(service::PciGetLocation, *failure);
    sim_pci_function *found = function_of(current(), self);
    if (!found || !segment || !bus || !device || !function)
        return leave(service::PciGetLocation, EFI_INVALID_PARAMETER);
    // The outputs are written only after this check, so a failing call leaves the caller's four
    // values as they were.
    if (found->setup.location_status != EFI_SUCCESS)
        return leave(service::PciGetLocation, found->setup.location_status);
    *segment = found->setup.segment;
    *bus = found->setup.bus;
    *device = found->setup.device;
    *function = found->setup.function;
    return leave(service::PciGetLocation, EFI_SUCCESS);
}

void put_word(std::array<uint8_t, 256> &config, uint32_t offset, uint16_t value)
{
    // Configuration space is little-endian, so the low byte goes first: 0x0406 at offset 0x04 puts
    // 0x06 there and 0x04 at 0x05.
    config[offset] = static_cast<uint8_t>(value);
    config[offset + 1] = static_cast<uint8_t>(value >> 8);
}

}  // namespace

EFI_HANDLE sim_firmware::add_pci_device(const pci_device &device)
{
    sim_pci_function &function = state_->pci_functions.emplace_back();
    function.setup = device;
    function.protocol.Pci.Read = pci_read;
    function.protocol.Pci.Write = pci_write;
    function.protocol.GetLocation = get_location;
    // These two words are the only bytes filled in from the setup; the rest of the space reads as
    // zero until it is written. At 0x0A lies the subclass, with the base class behind it at 0x0B.
    put_word(function.config, 0x04, device.command);
    put_word(function.config, 0x0A, device.class_word);
    function.handle = install_protocol(EFI_PCI_IO_PROTOCOL::guid, &function.protocol);
    return function.handle;
}

// Looks straight into the stored bytes, so it is neither logged nor counted and meets none of the
// configured failures.
uint16_t sim_firmware::pci_config_word(EFI_HANDLE handle, uint32_t offset) const
{
    for (const sim_pci_function &function : state_->pci_functions)
        if (function.handle == handle && offset + 1 < function.config.size())
            return static_cast<uint16_t>(function.config[offset] | function.config[offset + 1] << 8);
    // An unknown handle stops the test program, since every 16-bit value could be a real
    // configuration word.
    std::abort();
}

const std::vector<pci_access> &sim_firmware::pci_accesses() const { return state_->pci_log; }

}  // namespace sim
