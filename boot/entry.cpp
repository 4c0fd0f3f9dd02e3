// The image's entry point: the firmware calls it once. It finds its own loaded image and
// command line, decompresses the carried kernel into randomly placed pages and runs the
// main boot sequence. It returns only when the boot failed, having released what it holds.
#include "boot/entry.h"

#include "boot/boot_sequence.h"
#include "boot/decompression.h"
#include "boot/kernel_image.h"
#include "boot/placement.h"
#include "firmware/console.h"
#include "firmware/guards.h"
#include "firmware/protocol.h"
#include "firmware/random.h"
#include "options/command_line.h"
#include "options/switches.h"

namespace {

constexpr uint64_t KASLR_OFF_ALIGNMENT = 0x200000;
constexpr uint64_t KASLR_ALIGNMENT = 0x10000;

// The seed that places the image. A failed draw keeps the all-ones start value (unless the
// firmware wrote into it before failing) and turns randomisation off, so the device tree
// gets no "kaslr-seed" either.
uint32_t draw_placement_seed()
{
    uint32_t seed = 0xFFFFFFFF;
    if (kaslr_disabled) {
        log_message(LOG_INFO "KASLR disabled on kernel command line\n");
        return seed;
    }
    efi_status status = efi_get_random_bytes(sizeof(seed), &seed);
    if (status.ok())
        return seed;
    if (status == EFI_NOT_FOUND)
        log_message(LOG_INFO "EFI_RNG_PROTOCOL unavailable\n");
    else
        log_message(LOG_ERROR "ERROR: efi_get_random_bytes() failed (0x%lx)\n", status.code);
    kaslr_disabled = 1;
    return seed;
}

// Decompression into placed pages, then the main sequence. Returns only on failure; the
// image pages are released here, the command line by the caller.
efi_status decompress_and_boot(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL *loaded_image,
                               const char *command_line)
{
    log_message(LOG_INFO "Decompressing Quarn Kernel...\n");

    uint64_t size = 0;
    efi_status status = prepare_payload_decompression(&size);
    if (status.failed())
        return status;
    page_guard workspace(zstd_workspace_size, zstd_workspace);

    // Fixed before the seed is drawn: a failed draw leaves the alignment at 64 KiB.
    uint64_t alignment = kaslr_disabled ? KASLR_OFF_ALIGNMENT : KASLR_ALIGNMENT;
    uint32_t seed = draw_placement_seed();

    EFI_PHYSICAL_ADDRESS image_address = 0;
    status = alloc_pages_at_random(size, alignment, &image_address, seed, EfiLoaderCode, 0, ALLOC_CEILING);
    if (status.failed()) {
        log_message(LOG_ERROR "ERROR: Failed to allocate memory\n");
        return status;
    }
    page_guard image(size, image_address);
    // Runs before the image's guard: a failed boot clears what protection set, then frees.
    image_protection_guard protection;

    // Decompression releases the workspace on both of its outcomes.
    workspace.release();
    status = decompress_payload(image_address, size, protection.record());
    if (status.failed())
        return status;

    return run_boot_sequence(image_handle, loaded_image, image_address, command_line);
}

}  // namespace

extern "C" EFI_STATUS boot_image_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *table)
{
    system_table = table;

    EFI_LOADED_IMAGE_PROTOCOL *loaded_image = nullptr;
    efi_status status = handle_protocol(image_handle, &loaded_image);
    if (status.failed()) {
        log_message(LOG_ERROR "ERROR: Failed to locate parent's loaded image protocol\n");
        return status.code;
    }

    // From here on the options govern which messages print.
    char *command_line = nullptr;
    status = obtain_command_line(loaded_image, &command_line);
    if (status.failed())
        return status.code;
    pool_guard command_line_pool(command_line);

    return decompress_and_boot(image_handle, loaded_image, command_line).code;
}
