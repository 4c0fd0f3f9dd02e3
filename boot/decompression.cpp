// Decompression of the carried zstd frame straight into the placed kernel image: one call over
// the whole frame, with a static decompression context in pages of its own as the only
// working memory.

// The static context calls belong to the library's advanced interface.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include "boot/decompression.h"
#include "boot/image_layout.h"
#include "boot/kernel_image.h"
#include "firmware/console.h"
#include "firmware/pages.h"

namespace {

// The library checks the content checksum, and a frame that would overrun the capacity fails
// there too. A whole frame that yields less than the trailer states is damaged as well: it
// gets the code the library gives a frame whose output disagrees with its own content size.
ZSTD_ErrorCode decompression_error(size_t result, uint64_t capacity)
{
    if (ZSTD_isError(result))
        return ZSTD_getErrorCode(result);
    if (result != capacity)
        return ZSTD_error_corruption_detected;
    return ZSTD_error_no_error;
}

}  // namespace

efi_status prepare_payload_decompression(uint64_t *size)
{
    // The static context size of the zstd build that is linked: the library refuses any
    // smaller workspace, and the value differs between zstd versions.
    zstd_workspace_size = ZSTD_estimateDCtxSize();

    efi_status status = alloc_pages_below(zstd_workspace_size, &zstd_workspace, ~0ull);
    if (status.failed())
        return status;

    // The frame declares no content size: the trailer behind it is the only source.
    *size = carried_payload().decompressed_size;
    return EFI_SUCCESS;
}

efi_status decompress_payload(EFI_PHYSICAL_ADDRESS image_address, uint64_t capacity, image_protection *applied)
{
    // The workspace pages are 64 KiB-aligned and exactly the library's static context size,
    // the only two things the library checks, so a context is always made.
    ZSTD_DCtx *context = ZSTD_initStaticDCtx(reinterpret_cast<void *>(zstd_workspace), zstd_workspace_size);

    payload_span payload = carried_payload();
    size_t result = ZSTD_decompressDCtx(context, reinterpret_cast<void *>(image_address), capacity, payload.frame,
                                        payload.frame_size);

    // The context lives in the workspace and needs no release of its own.
    free_page_allocation(zstd_workspace_size, zstd_workspace);

    ZSTD_ErrorCode error = decompression_error(result, capacity);
    if (error != ZSTD_error_no_error) {
        log_message(LOG_ERROR "ERROR: ZSTD-decompression failed with status %d\n", static_cast<int32_t>(error));
        return EFI_LOAD_ERROR;
    }

    sync_and_protect_kernel_image(image_address, capacity, applied);
    return EFI_SUCCESS;
}
