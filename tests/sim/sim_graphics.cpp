// Simulated graphics outputs with their mode lists, the console-out marker and the two EDID
// protocols.
#include <cstdlib>
#include <cstring>

#include "tests/sim/sim_state.h"

namespace sim {
namespace {

sim_graphics_output *find_output(state &s, const EFI_GRAPHICS_OUTPUT_PROTOCOL *self)
{
    for (sim_graphics_output &output : s.graphics_outputs)
        if (&output.protocol == self)
            return &output;
    return nullptr;
}

EFI_GRAPHICS_OUTPUT_MODE_INFORMATION mode_information(const graphics_mode &mode)
{
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
    info.HorizontalResolution = mode.width;
    info.VerticalResolution = mode.height;
    info.PixelFormat = mode.format;
    info.PixelInformation = mode.masks;
    info.PixelsPerScanLine = mode.pixels_per_line ? mode.pixels_per_line : mode.width;
    return info;
}

// Makes the mode current as firmware does: the Mode record and its Info are rewritten in place.
void make_current(sim_graphics_output &output, uint32_t number)
{
    const graphics_mode &mode = output.modes.at(number);
    output.current_info = mode_information(mode);
    output.mode.Mode = number;
    output.mode.FrameBufferSize = uint64_t{output.current_info.PixelsPerScanLine} * mode.height * 4;
}

EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *pool_copy(state &s, const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION &info)
{
    auto *copy = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(std::malloc(sizeof info));
    std::memcpy(copy, &info, sizeof info);
    s.pool.push_back({copy, sizeof info, EfiBootServicesData});
    return copy;
}

efi_status query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 number, UINTN *size_of_info,
                      EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info)
{
    if (auto failure = enter(service::QueryMode))
        return leave(service::QueryMode, *failure);
    state &s = current();
    s.query_mode_log.push_back(number);
    sim_graphics_output *output = find_output(s, self);
    if (!output || !size_of_info || !info || number >= output->modes.size())
        return leave(service::QueryMode, EFI_INVALID_PARAMETER);
    const graphics_mode &mode = output->modes[number];
    using answer = graphics_mode::answer;
    if (mode.query == answer::fails)
        return leave(service::QueryMode, EFI_DEVICE_ERROR);
    if (mode.query == answer::succeeds_without_info) {
        *info = nullptr;
        return leave(service::QueryMode, EFI_SUCCESS);
    }
    *info = pool_copy(s, mode_information(mode));
    *size_of_info = sizeof **info;
    return leave(service::QueryMode, mode.query == answer::fails_with_info ? EFI_DEVICE_ERROR : EFI_SUCCESS);
}

efi_status set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 number)
{
    if (auto failure = enter(service::SetMode))
        return leave(service::SetMode, *failure);
    state &s = current();
    sim_graphics_output *output = find_output(s, self);
    if (!output)
        return leave(service::SetMode, EFI_INVALID_PARAMETER);
    s.set_mode_log.push_back({output->handle, number});
    if (number >= output->modes.size())
        return leave(service::SetMode, EFI_UNSUPPORTED);
    make_current(*output, number);
    return leave(service::SetMode, EFI_SUCCESS);
}

}  // namespace

EFI_HANDLE sim_firmware::install_graphics_output(const graphics_output_setup &setup)
{
    sim_graphics_output &output = state_->graphics_outputs.emplace_back();
    output.modes = setup.modes;
    output.protocol.QueryMode = query_mode;
    output.protocol.SetMode = set_mode;
    output.protocol.Mode = &output.mode;
    output.mode.MaxMode = static_cast<UINT32>(setup.modes.size());
    output.mode.Info = &output.current_info;
    output.mode.SizeOfInfo = sizeof output.current_info;
    output.mode.FrameBufferBase = setup.frame_buffer;
    if (setup.current < setup.modes.size())
        make_current(output, setup.current);
    output.handle = install_protocol(EFI_GRAPHICS_OUTPUT_PROTOCOL::guid, &output.protocol);
    if (setup.console)
        install_protocol(CONSOLE_OUT_DEVICE_MARKER::guid, &state_->console_marker, output.handle);
    return output.handle;
}

EFI_GRAPHICS_OUTPUT_PROTOCOL *sim_firmware::graphics_output(EFI_HANDLE handle)
{
    for (sim_graphics_output &output : state_->graphics_outputs)
        if (output.handle == handle)
            return &output.protocol;
    std::abort();
}

const std::vector<set_mode_call> &sim_firmware::set_mode_calls() const { return state_->set_mode_log; }
const std::vector<uint32_t> &sim_firmware::query_mode_calls() const { return state_->query_mode_log; }

void sim_firmware::install_edid(EFI_HANDLE handle, edid_source which, const std::vector<uint8_t> &bytes,
                                std::optional<uint32_t> size_of_edid)
{
    sim_edid &edid = state_->edids.emplace_back();
    edid.bytes = bytes;
    edid.protocol.SizeOfEdid = size_of_edid.value_or(static_cast<uint32_t>(bytes.size()));
    edid.protocol.Edid = edid.bytes.empty() ? nullptr : edid.bytes.data();
    const EFI_GUID &guid =
        which == edid_source::active ? EFI_EDID_ACTIVE_PROTOCOL::guid : EFI_EDID_DISCOVERED_PROTOCOL::guid;
    install_protocol(guid, &edid.protocol, handle);
}

}  // namespace sim
