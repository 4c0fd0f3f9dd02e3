// The initial RAM disk: the firmware route through a load-file provider on the media path, the
// fallback to "initrd=" files, the measurement and the table for the kernel.
#include "features/initrd.h"

#include "features/file_loading.h"
#include "features/tagged_event.h"
#include "features/tpm_log.h"
#include "firmware/console.h"
#include "firmware/guarded_services.h"
#include "firmware/protocol.h"
#include "options/switches.h"
#include "uefi/load_file2.h"

const initrd_media_device_path initrd_media_path = {
    {{MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}}, QUARN_EFI_INITRD_MEDIA_GUID},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}},
};

namespace {

constexpr CHAR16 INITRD_OPTION[] = u"initrd=";
constexpr uint32_t INITRD_OPTION_BYTES = 14;
static_assert(sizeof(INITRD_OPTION) - sizeof(CHAR16) == INITRD_OPTION_BYTES);

// The disk as loaded, and the pages that hold it until the kernel takes them.
struct loaded_disk {
    EFI_PHYSICAL_ADDRESS base = 0;
    uint64_t size = 0;
    page_guard pages;
};

// The provider's handle is the one whose device path matches the media path; the cursor is left
// behind the matching nodes, where the provider expects the rest of the path.
efi_status find_initrd_provider(EFI_DEVICE_PATH_PROTOCOL **cursor, EFI_LOAD_FILE2_PROTOCOL **provider)
{
    void *path = const_cast<initrd_media_device_path *>(&initrd_media_path);
    EFI_HANDLE handle = nullptr;
    efi_status status = boot_services()->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL::guid, &path, &handle);
    if (status.failed())
        return status;
    *cursor = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(path);
    return handle_protocol(handle, provider);
}

// The firmware route. EFI_NOT_FOUND, from the provider's lookup or from the allocation, leaves
// the disk to the files.
efi_status load_from_provider(uint64_t hard_limit, loaded_disk &disk)
{
    EFI_DEVICE_PATH_PROTOCOL *cursor = nullptr;
    EFI_LOAD_FILE2_PROTOCOL *provider = nullptr;
    efi_status status = find_initrd_provider(&cursor, &provider);
    if (status.failed())
        return status;

    UINTN probed = 0;
    if (provider->LoadFile(provider, cursor, false, &probed, nullptr) != EFI_BUFFER_TOO_SMALL)
        return EFI_LOAD_ERROR;

    status = alloc_pages_below(probed, &disk.base, hard_limit);
    if (status.failed())
        return status;
    disk.pages.hold(probed, disk.base);

    // A length beyond the probed one would make the table describe memory past the pages.
    UINTN loaded = probed;
    status = provider->LoadFile(provider, cursor, false, &loaded, reinterpret_cast<void *>(disk.base));
    if (status.failed() || loaded > probed)
        return EFI_LOAD_ERROR;
    disk.size = loaded;
    log_message(LOG_INFO "Loaded initrd from QUARN_EFI_INITRD_MEDIA_GUID device path\n");
    return EFI_SUCCESS;
}

efi_status load_from_files(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint64_t soft_limit, uint64_t hard_limit,
                           loaded_disk &disk)
{
    efi_status status = load_files_from_option(loaded_image, INITRD_OPTION, INITRD_OPTION_BYTES, soft_limit,
                                               hard_limit, &disk.base, &disk.size);
    if (status.failed())
        return status;
    disk.pages.hold(disk.size, disk.base);
    log_message(LOG_INFO "Loaded initrd from command line option\n");
    return EFI_SUCCESS;
}

// A failed measurement has reported itself and does not stop the table.
void measure_disk(const loaded_disk &disk)
{
    if (disk.size != 0 && measure_event_data(disk.base, disk.size, TAGGED_EVENT_INITRD).ok())
        log_message(LOG_INFO "Measured initrd data into PCR 9\n");
}

// Once the table is installed, it and the disk's pages belong to the kernel.
efi_status install_initrd_table(loaded_disk &disk, initrd_table **table_out)
{
    pool_guard table;
    efi_status status = allocate_pool(EfiLoaderData, sizeof(initrd_table), table);
    if (status.failed())
        return status;
    table.as<initrd_table>()->base = disk.base;
    table.as<initrd_table>()->size = disk.size;

    // The last step: nothing after it can fail, so the installation needs no guard of its own.
    status = boot_services()->InstallConfigurationTable(&QUARN_EFI_INITRD_MEDIA_GUID, table.get());
    if (status.failed())
        return status;

    if (table_out)
        *table_out = table.as<initrd_table>();
    table.release();
    disk.pages.release();
    return EFI_SUCCESS;
}

efi_status fail_initrd(efi_status status)
{
    log_message(LOG_ERROR "ERROR: Failed to load initrd: 0x%lx\n", status.code);
    return status;
}

}  // namespace

efi_status load_initrd_image(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint64_t soft_limit, uint64_t hard_limit,
                             initrd_table **table)
{
    if (no_initrd)
        return EFI_SUCCESS;

    loaded_disk disk;
    efi_status status = load_from_provider(hard_limit, disk);
    if (status == EFI_NOT_FOUND) {
        if (!loaded_image)
            return EFI_SUCCESS;
        status = load_from_files(loaded_image, soft_limit, hard_limit, disk);
        // Nothing named, only empty files, or no volume to read them from: no disk.
        if (status == EFI_NOT_READY || status == EFI_UNSUPPORTED)
            return EFI_SUCCESS;
    }
    if (status.failed())
        return fail_initrd(status);

    measure_disk(disk);
    status = install_initrd_table(disk, table);
    if (status.failed())
        return fail_initrd(status);
    return EFI_SUCCESS;
}
