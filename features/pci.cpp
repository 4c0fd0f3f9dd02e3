// PCI bus-master shutdown before the exit.
#include "features/pci.h"

// No PCI devices are visited yet.
void stop_pci_dma()
{
}
