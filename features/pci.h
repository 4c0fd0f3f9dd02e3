// PCI bus-master shutdown before the exit.
#pragma once

void stop_pci_dma();
