// PCI bus-master shutdown before the exit.
#pragma once

// Disconnects the drivers of every PCI device off bus 0 that is not a VGA-compatible display,
// then clears Bus Master Enable on every PCI-to-PCI bridge, so that no device keeps doing DMA
// into memory the kernel is about to own. Failures are reported, never returned.
void stop_pci_dma();
