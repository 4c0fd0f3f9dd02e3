// The listing of a graphics output's modes, and the wait for a key behind it.
#include "features/gop_mode_listing.h"

#include "features/gop_modes.h"
#include "firmware/console.h"
#include "firmware/key_wait.h"
#include "firmware/system_table.h"

namespace {

constexpr uint64_t listing_wait_microseconds = 10000000;

// Indexed by pixel format; the last entry stands for every format beyond PixelBltOnly. Texts
// held in place, not pointers, so the table needs no relocation.
constexpr char pixel_format_texts[][4] = {"rgb", "bgr", "", "blt", "xxx"};

const char *pixel_format_text(EFI_GRAPHICS_PIXEL_FORMAT format)
{
    const auto index = static_cast<uint32_t>(format);
    return pixel_format_texts[index <= PixelBltOnly ? index : PixelBltOnly + 1];
}

// The key itself is not used. When no key can be waited for, the boot still pauses as long.
void wait_after_listing()
{
    EFI_INPUT_KEY key = {};
    const efi_status status = wait_for_key_or_timeout(listing_wait_microseconds, &key);
    if (status.ok() || status == EFI_TIMEOUT)
        return;
    log_message(LOG_ERROR "ERROR: Unable to read key, continuing in 10 seconds\n");
    (void)boot_services()->Stall(listing_wait_microseconds);
}

}  // namespace

bool print_mode_line(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, uint32_t mode_number, uint64_t context)
{
    const uint32_t current = static_cast<uint32_t>(context);
    // "%.0hhu" prints no digit for 0: only bit-mask modes show a depth.
    const unsigned depth = info->PixelFormat == PixelBitMask ? mode_depth(*info) : 0;
    log_message("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", mode_number, mode_number == current ? '*' : ' ',
                usable_pixel_format(info->PixelFormat) ? ' ' : '-', info->HorizontalResolution,
                info->VerticalResolution, pixel_format_text(info->PixelFormat), depth);
    return false;
}

void list_gop_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL *output)
{
    const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode = output->Mode;
    log_message("Available graphics modes are 0-%u\n", mode->MaxMode - 1);
    console_write_utf8("  * = current mode\n  - = unusable mode\n");
    (void)scan_gop_modes(output, print_mode_line, mode->Mode);
    console_write_utf8("\nPress any key to continue (or wait 10 seconds)\n");
    wait_after_listing();
}
