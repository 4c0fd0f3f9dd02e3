// Graphics mode and the display-information table for the kernel.
#include "features/display_info.h"

#include "features/display_fill.h"
#include "features/efifb_request.h"
#include "features/gop_mode_listing.h"
#include "features/gop_modes.h"
#include "firmware/console.h"
#include "firmware/guarded_services.h"
#include "firmware/memory.h"
#include "firmware/protocol.h"
#include "uefi/graphics_output.h"

namespace {

// Prepares the kernel's view of the screen in two steps that share only the table pointer. One
// allocates a zeroed table and registers it with the firmware before anything is filled in; a
// counterpart withdraws and frees it. The other picks an output, turns the global efifb_request
// into a mode number, switches if that differs from the current mode, and fills the table and EDID
// buffer. The request must therefore be parsed before setup_framebuffer runs.
struct graphics_output {
    EFI_HANDLE handle = nullptr;
    EFI_GRAPHICS_OUTPUT_PROTOCOL *protocol = nullptr;
};

bool has_current_mode(const EFI_GRAPHICS_OUTPUT_PROTOCOL *output)
{
    return output->Mode && output->Mode->Info;
}

// An output counts when its current mode is one the kernel can draw into.
bool usable_output(EFI_HANDLE handle, EFI_GRAPHICS_OUTPUT_PROTOCOL **output)
{
    *output = nullptr;
    // Each test guards a pointer that a later one follows, so the order must stay.
    return handle_protocol(handle, output).ok() && *output && has_current_mode(*output) &&
           usable_pixel_format((*output)->Mode->Info->PixelFormat);
}

bool is_console_output(EFI_HANDLE handle)
{
    CONSOLE_OUT_DEVICE_MARKER *marker = nullptr;
    return handle_protocol(handle, &marker).ok();
}

// The first usable output that is also the console, else the first usable one.
bool choose_graphics_output(const EFI_HANDLE *handles, UINTN count, graphics_output &chosen)
{
    for (UINTN i = 0; i < count; i++) {
        EFI_GRAPHICS_OUTPUT_PROTOCOL *output = nullptr;
        if (!usable_output(handles[i], &output))
            continue;
        if (is_console_output(handles[i])) {
            chosen = {handles[i], output};
            return true;
        }
        // Set only once, so a later plain output cannot displace it: with usable handles A, B and
        // console C the result is C, without C it is A.
        if (!chosen.protocol)
            chosen = {handles[i], output};
    }
    return chosen.protocol != nullptr;
}

// Mode N when it exists and is usable; otherwise the current mode, with the reason.
uint32_t requested_mode_number(EFI_GRAPHICS_OUTPUT_PROTOCOL *output, uint32_t current)
{
    // mode shares its storage with width, so it is meaningful only for EFIFB_MODE, the one kind
    // that leads here.
    const uint32_t wanted = efifb_request.mode;
    if (wanted == current)
        return current;
    // Mode numbers run from 0 to MaxMode - 1: with MaxMode 4, a request for 4 is refused before
    // the firmware is queried.
    if (wanted >= output->Mode->MaxMode) {
        log_message(LOG_ERROR "ERROR: Requested mode is invalid\n");
        return current;
    }
    pool_guard held;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = nullptr;
    if (query_mode(output, wanted, held, &info).failed()) {
        log_message(LOG_ERROR "ERROR: Couldn't get mode information\n");
        return current;
    }
    if (!usable_pixel_format(info->PixelFormat)) {
        log_message(LOG_ERROR "ERROR: Invalid PixelFormat\n");
        return current;
    }
    return wanted;
}

// The current mode when it already fits the resolution request, else the first that does.
uint32_t matching_mode_number(EFI_GRAPHICS_OUTPUT_PROTOCOL *output, uint32_t current)
{
    if (mode_matches_request(output->Mode->Info, current, 0))
        return current;
    return scan_gop_modes(output, mode_matches_request, current);
}

uint32_t largest_mode_number(EFI_GRAPHICS_OUTPUT_PROTOCOL *output)
{
    // The result comes back through best, whose address travels as the integer argument; the
    // scan's own return value is not used.
    best_mode best = {};
    (void)scan_gop_modes(output, pick_largest_mode, reinterpret_cast<uint64_t>(&best));
    return best.mode;
}

// The mode the request asks for; the current one for no request, a listing, or an unknown kind.
uint32_t chosen_mode_number(EFI_GRAPHICS_OUTPUT_PROTOCOL *output)
{
    const uint32_t current = output->Mode->Mode;
    switch (efifb_request.kind) {
    case EFIFB_MODE: return requested_mode_number(output, current);
    case EFIFB_RESOLUTION: return matching_mode_number(output, current);
    case EFIFB_AUTO: return largest_mode_number(output);
    case EFIFB_LIST: list_gop_modes(output); return current;
    default: return current;
    }
}

void set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *output, uint32_t chosen)
{
    // SetMode clears the screen, so skipping it for an unchanged mode keeps console text, such as
    // a mode listing, visible.
    if (chosen == output->Mode->Mode)
        return;
    if (output->SetMode(output, chosen).failed())
        log_message(LOG_ERROR "ERROR: Failed to set requested mode\n");
}

// The active EDID, else the discovered one; 128 zero bytes when neither holds a whole block.
void read_edid(EFI_HANDLE handle, uint8_t *buffer)
{
    EFI_EDID_PROTOCOL *edid = nullptr;
    EFI_EDID_ACTIVE_PROTOCOL *active = nullptr;
    EFI_EDID_DISCOVERED_PROTOCOL *discovered = nullptr;
    if (handle_protocol(handle, &active).ok())
        edid = active;
    else if (handle_protocol(handle, &discovered).ok())
        edid = discovered;

    // A 256-byte EDID gives just its first 128 bytes; a shorter one is not copied in part.
    if (edid && edid->Edid && edid->SizeOfEdid >= EDID_BLOCK_SIZE)
        fw_memmove(buffer, edid->Edid, EDID_BLOCK_SIZE);
    else
        fw_memset(buffer, 0, EDID_BLOCK_SIZE);
}

}  // namespace

display_info *create_display_info_table()
{
    return install_display_info_table();
}

display_info *install_display_info_table()
{
    pool_guard table;
    if (allocate_pool(EfiACPIReclaimMemory, sizeof(display_info), table).failed())
        return nullptr;
    // AllocatePool does not clear memory, and fill_display_info ORs bits into fb_flags, so
    // leftover bits would survive there.
    fw_memset(table.get(), 0, sizeof(display_info));
    if (boot_services()->InstallConfigurationTable(&QUARN_EFI_DISPLAY_INFO_TABLE_GUID, table.get()).failed())
        return nullptr;
    auto *installed = table.as<display_info>();
    // The firmware now refers to this memory, so the guard must give it up; until here a failed
    // return frees it.
    table.release();
    return installed;
}

void remove_display_info_table(display_info *table)
{
    // Below, the entry is withdrawn before the memory is freed, so the firmware does not list a
    // freed table.
    if (!table)
        return;
    (void)boot_services()->InstallConfigurationTable(&QUARN_EFI_DISPLAY_INFO_TABLE_GUID, nullptr);
    (void)boot_services()->FreePool(table);
}

efi_status setup_framebuffer(display_info *table, uint8_t *edid_buffer)
{
    pool_guard handle_buffer;
    UINTN count = 0;
    EFI_HANDLE *handles = nullptr;
    efi_status status = boot_services()->LocateHandleBuffer(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL::guid,
                                                            nullptr, &count, &handles);
    // Held before the status check, so that every return below frees the handle array.
    handle_buffer.hold(handles);
    if (status.failed())
        return status;
    if (count == 0 || !handles)
        return EFI_NOT_FOUND;

    graphics_output chosen;
    if (!choose_graphics_output(handles, count, chosen))
        return EFI_NOT_FOUND;
    EFI_GRAPHICS_OUTPUT_PROTOCOL *output = chosen.protocol;

    set_mode(output, chosen_mode_number(output));

    // SetMode replaces the mode record's contents, so it is read afresh.
    if (table) {
        if (!has_current_mode(output))
            return EFI_NOT_FOUND;
        // Stride follows PixelsPerScanLine, not the width: 1920x1080 with 2048 pixels per line in
        // an 8-bit format gives stride 8192 and size 8847360.
        fill_display_info(table, *output->Mode->Info, output->Mode->FrameBufferBase);
    }

    if (edid_buffer)
        read_edid(chosen.handle, edid_buffer);
    return EFI_SUCCESS;
}
