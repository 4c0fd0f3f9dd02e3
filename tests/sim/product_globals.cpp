// The product's globals that tests rely on, put back to their load values between tests.
#include "tests/sim/sim_firmware.h"

#include "boot/decompression.h"
#include "features/efifb_request.h"
#include "firmware/console.h"
#include "firmware/memory.h"
#include "options/switches.h"

namespace sim {

void reset_product_globals()
{
    message_threshold = 5;
    kaslr_disabled = 0;
    no_initrd = 0;
    no_virtual_map = 0;
    no_soft_reserve = 0;
    stop_pci_dma_at_exit = 0;
    exit_boot_services_called = 0;
    zstd_workspace = 0;
    zstd_workspace_size = 0;
    efifb_request = {};
}

}  // namespace sim
