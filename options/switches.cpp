// The global option switches and the soft-reservation decision of the page placement.
#include "options/switches.h"

// Zero-initialised data: every switch is 0 at load and only its writers ever store 0 or 1.
uint8_t kaslr_disabled;
uint8_t no_initrd;
uint8_t no_virtual_map;
uint8_t no_soft_reserve;
uint8_t stop_pci_dma_at_exit;

// Readers test bit 0 only, as the switches hold nothing but 0 or 1.
int32_t soft_reserve_honoured()
{
    return (no_soft_reserve & 1) ? 0 : 1;
}
