// The global option switches: bytes holding 0 or 1, all 0 at load.
#pragma once

#include <stdint.h>

extern uint8_t kaslr_disabled;
extern uint8_t no_initrd;
extern uint8_t no_virtual_map;
extern uint8_t no_soft_reserve;
extern uint8_t stop_pci_dma_at_exit;

// 1 while specific-purpose (soft-reserved) memory must not receive the kernel image.
int32_t soft_reserve_honoured();
