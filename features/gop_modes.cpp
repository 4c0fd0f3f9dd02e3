// The modes of a graphics output: their depth, the scan over them, and the tests the graphics
// request applies to each.
#include "features/gop_modes.h"

#include "features/efifb_request.h"

// Walks the modes of a graphics output and hands each successfully queried one to a predicate,
// which either stops the scan with its answer or gathers a result through the context. The two
// predicates here look for the requested mode or the largest one. Both compare depths from
// mode_depth, which for bit-mask modes measures the span of the combined colour masks.
colour_field mask_field(uint32_t mask)
{
    // The bit-scan builtins below are undefined for 0.
    if (mask == 0)
        return {0, 0};
    const auto lowest = static_cast<uint32_t>(__builtin_ctz(mask));
    // For 0x00FF0000 the lowest bit is 16 and the highest 31 - 8 = 23, giving 8 bits at shift 16.
    const uint32_t highest = 31u - static_cast<uint32_t>(__builtin_clz(mask));
    return {static_cast<uint8_t>(highest - lowest + 1), static_cast<uint8_t>(lowest)};
}

uint32_t used_pixel_bits(const EFI_PIXEL_BITMASK &masks)
{
    return masks.RedMask | masks.GreenMask | masks.BlueMask | masks.ReservedMask;
}

bool usable_pixel_format(EFI_GRAPHICS_PIXEL_FORMAT format)
{
    return static_cast<int32_t>(format) <= PixelBitMask;
}

uint32_t mode_depth(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION &info)
{
    if (info.PixelFormat != PixelBitMask)
        return 32;
    return mask_field(used_pixel_bits(info.PixelInformation)).bits;
}

efi_status query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *output, uint32_t mode_number, pool_guard &held,
                      EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info)
{
    *info = nullptr;
    UINTN size = 0;
    efi_status status = output->QueryMode(output, mode_number, &size, info);
    // Held before the status is looked at, so a buffer that came with a failure is freed too.
    held.hold(*info);
    if (status.ok() && !*info)
        return EFI_DEVICE_ERROR;
    return status;
}

uint32_t scan_gop_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL *output, mode_predicate predicate, uint64_t context)
{
    const uint32_t max_mode = output->Mode->MaxMode;
    for (uint32_t number = 0; number < max_mode; number++) {
        // A fresh guard each round frees the information before the next query, so a predicate
        // must copy what it keeps.
        pool_guard held;
        EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = nullptr;
        if (query_mode(output, number, held, &info).ok() && predicate(info, number, context))
            return number;
    }
    // Meaningful only when the context is a mode number; pick_largest_mode gets a pointer there,
    // and its result is read from the record.
    return static_cast<uint32_t>(context);
}

bool mode_matches_request(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, uint32_t, uint64_t)
{
    return usable_pixel_format(info->PixelFormat) && info->HorizontalResolution == efifb_request.width &&
           info->VerticalResolution == efifb_request.height &&
           (efifb_request.format < 0 || efifb_request.format == info->PixelFormat) &&
           (efifb_request.bits_per_pixel == 0 || efifb_request.bits_per_pixel == static_cast<uint8_t>(mode_depth(*info)));
}

bool pick_largest_mode(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, uint32_t mode_number, uint64_t context)
{
    if (!usable_pixel_format(info->PixelFormat))
        return false;
    auto *best = reinterpret_cast<best_mode *>(context);
    const uint32_t area = info->HorizontalResolution * info->VerticalResolution;
    const auto depth = static_cast<uint8_t>(mode_depth(*info));
    // Strict comparisons let the earlier of two equal modes stay.
    if (area > best->area || (area == best->area && depth > best->depth))
        *best = {mode_number, area, depth};
    return false;
}
