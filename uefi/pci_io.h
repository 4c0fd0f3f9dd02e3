// The PCI I/O protocol: one PCI function's configuration space and its location on the bus.
#pragma once

#include "uefi/types.h"

// Item size of an access; the FIFO forms keep the address, the fill forms repeat the first item.
enum EFI_PCI_IO_PROTOCOL_WIDTH : UINT32 {
    EfiPciIoWidthUint8 = 0,
    EfiPciIoWidthUint16 = 1,
    EfiPciIoWidthUint32 = 2,
    EfiPciIoWidthUint64 = 3,
    EfiPciIoWidthFifoUint8 = 4,
    EfiPciIoWidthFifoUint16 = 5,
    EfiPciIoWidthFifoUint32 = 6,
    EfiPciIoWidthFifoUint64 = 7,
    EfiPciIoWidthFillUint8 = 8,
    EfiPciIoWidthFillUint16 = 9,
    EfiPciIoWidthFillUint32 = 10,
    EfiPciIoWidthFillUint64 = 11,
    EfiPciIoWidthMaximum = 12,
};

struct EFI_PCI_IO_PROTOCOL;

// Memory and I/O space access, which the system does not use.
struct EFI_PCI_IO_PROTOCOL_ACCESS {
    void *Read;
    void *Write;
};

// Configuration space: count items of the width from offset, into or out of buffer.
struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
    efi_status (*Read)(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count,
                       void *buffer);
    efi_status (*Write)(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset, UINTN count,
                        void *buffer);
};

struct EFI_PCI_IO_PROTOCOL {
    static constexpr EFI_GUID guid = {0x4cf5b200, 0x68b8, 0x4ca5, {0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a}};
    void *PollMem;
    void *PollIo;
    EFI_PCI_IO_PROTOCOL_ACCESS Mem;
    EFI_PCI_IO_PROTOCOL_ACCESS Io;
    EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
    void *CopyMem;
    void *Map;
    void *Unmap;
    void *AllocateBuffer;
    void *FreeBuffer;
    void *Flush;
    efi_status (*GetLocation)(EFI_PCI_IO_PROTOCOL *self, UINTN *segment, UINTN *bus, UINTN *device,
                              UINTN *function);
    void *Attributes;
    void *GetBarAttributes;
    void *SetBarAttributes;
    UINT64 RomSize;
    void *RomImage;
};
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 48);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci) + offsetof(EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS, Write) == 56);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) == 112);
static_assert(sizeof(EFI_PCI_IO_PROTOCOL) == 160);
