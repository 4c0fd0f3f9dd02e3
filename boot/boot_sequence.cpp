// The main boot sequence: the features the kernel expects, in a fixed order, then the
// handoff. Only the handoff's failure ends it; each feature reports its own failures.
#include "boot/boot_sequence.h"

#include "boot/handoff.h"
#include "features/display_info.h"
#include "features/event_log_copy.h"
#include "features/initrd.h"
#include "features/platform_check.h"
#include "features/random_seed.h"
#include "firmware/alignment.h"
#include "firmware/config_table.h"
#include "firmware/console.h"
#include "firmware/guarded_services.h"
#include "firmware/kernel_tables.h"
#include "options/switches.h"
#include "uefi/config_table_guids.h"

namespace {

constexpr uint64_t GIB = 0x40000000;
// The initial RAM disk must lie within 128 TiB above the 1 GiB block holding the image.
constexpr uint64_t INITRD_REACH = 0x800000000000;

// The empty memory-reservation table; it stays installed whatever happens later.
void install_memreserve_table()
{
    pool_guard entry_pool;
    if (allocate_pool(EfiLoaderData, sizeof(memreserve_entry), entry_pool).failed()) {
        log_message(LOG_ERROR "ERROR: Failed to allocate memreserve entry!\n");
        return;
    }
    auto *entry = entry_pool.as<memreserve_entry>();
    entry->size = 0;
    entry->count = 0;
    entry->next = 0;
    if (boot_services()->InstallConfigurationTable(&QUARN_EFI_MEMRESERVE_ENTRY_GUID, entry) != EFI_SUCCESS) {
        log_message(LOG_ERROR "ERROR: Failed to install memreserve config table!\n");
        return;
    }
    entry_pool.release();
}

}  // namespace

// Firmware whose runtime-properties table leaves SetVirtualAddressMap out cannot take a
// virtual map. Nothing here turns the map back on.
void check_runtime_properties()
{
    auto *props = static_cast<const EFI_RT_PROPERTIES_TABLE *>(find_config_table(EFI_RT_PROPERTIES_TABLE_GUID));
    if (props && !(props->RuntimeServicesSupported & EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP))
        no_virtual_map = 1;
}

efi_status run_boot_sequence(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                             EFI_PHYSICAL_ADDRESS image_address, const char *command_line)
{
    efi_status status = apply_virtual_map_quirk();
    if (status.failed())
        return status;

    // Without a working graphics setup the kernel gets no display information.
    display_info *table = create_display_info_table();
    if (table && setup_framebuffer(table, nullptr).failed()) {
        remove_display_info_table(table);
        table = nullptr;
    }

    publish_tpm_event_log();
    (void)load_initrd_image(loaded_image, ~0ull, round_down(image_address, GIB) + INITRD_REACH, nullptr);
    (void)publish_random_seed();
    check_runtime_properties();
    install_memreserve_table();

    status = hand_over_to_kernel(image_handle, loaded_image, image_address, command_line);
    remove_display_info_table(table);
    return status;
}
