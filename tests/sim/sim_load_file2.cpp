// Simulated load-file (second form) providers: a file offered on a device path, served whole
// after a size probe, with every call recorded.
#include <algorithm>
#include <cstring>

#include "tests/sim/sim_state.h"

namespace sim {
namespace {

efi_status load_file(EFI_LOAD_FILE2_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *file_path, BOOLEAN boot_policy,
                     UINTN *size, void *buffer)
{
    state &s = current();
    if (size)
        s.load_file_log.push_back({file_path, boot_policy, *size, buffer});
    if (auto failure = enter(service::LoadFile))
        return leave(service::LoadFile, *failure);
    auto provider = std::find_if(s.load_file2_providers.begin(), s.load_file2_providers.end(),
                                 [&](const sim_load_file2 &p) { return &p.protocol == self; });
    if (provider == s.load_file2_providers.end() || !size || boot_policy)
        return leave(service::LoadFile, EFI_INVALID_PARAMETER);
    const load_file2_provider &offered = provider->provider;
    if (!buffer || *size < offered.content.size()) {
        *size = offered.content.size();
        return leave(service::LoadFile, EFI_BUFFER_TOO_SMALL);
    }
    std::memcpy(buffer, offered.content.data(), offered.content.size());
    *size = offered.reported_size.value_or(offered.content.size());
    return leave(service::LoadFile, EFI_SUCCESS);
}

}  // namespace

EFI_HANDLE sim_firmware::install_load_file2(const std::vector<uint8_t> &device_path,
                                            const load_file2_provider &provider)
{
    state_->load_file2_providers.push_back({{load_file}, provider});
    EFI_HANDLE handle = install_device_path(device_path);
    return install_protocol(EFI_LOAD_FILE2_PROTOCOL::guid, &state_->load_file2_providers.back().protocol, handle);
}

const std::vector<load_file_call> &sim_firmware::load_file_calls() const { return state_->load_file_log; }

}  // namespace sim
