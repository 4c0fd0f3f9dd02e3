// Every mutable global of the product, with the reset to the load values beside them. Only
// message_threshold is initialised data; the rest are zero-initialised.
#include "boot/product_globals.h"

#include "boot/decompression.h"
#include "features/efifb_request.h"
#include "features/file_loading.h"
#include "firmware/console.h"
#include "firmware/memory.h"
#include "firmware/system_table.h"
#include "options/switches.h"

namespace {

constexpr int32_t load_message_threshold = 5;

}  // namespace

EFI_SYSTEM_TABLE *system_table = nullptr;

int32_t message_threshold = load_message_threshold;
uint8_t exit_boot_services_called = 0;

uint8_t kaslr_disabled;
uint8_t no_initrd;
uint8_t no_virtual_map;
uint8_t no_soft_reserve;
uint8_t stop_pci_dma_at_exit;

EFI_PHYSICAL_ADDRESS zstd_workspace;
uint64_t zstd_workspace_size;

efifb_request_record efifb_request;

EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *path_from_text_protocol;

void reset_product_globals()
{
    message_threshold = load_message_threshold;
    exit_boot_services_called = 0;
    kaslr_disabled = 0;
    no_initrd = 0;
    no_virtual_map = 0;
    no_soft_reserve = 0;
    stop_pci_dma_at_exit = 0;
    zstd_workspace = 0;
    zstd_workspace_size = 0;
    efifb_request = {};
    path_from_text_protocol = nullptr;
}
