// Simulated ExitBootServices (checking the map key as firmware does, refusing on request), and the
// CopyMem and SetMem boot services, counted so tests see which copies went to the firmware.
#include <cstring>

#include "tests/sim/sim_state.h"

namespace sim {
namespace {

efi_status exit_boot_services(EFI_HANDLE, UINTN map_key)
{
    state &s = current();
    if (!s.first_exit_attempt)
        s.first_exit_attempt = s.log.size();
    s.exit_keys.push_back(map_key);
    if (auto failure = enter(service::ExitBootServices))
        return leave(service::ExitBootServices, *failure);
    if (s.exited || map_key != s.map_key)
        return leave(service::ExitBootServices, EFI_INVALID_PARAMETER);
    if (s.exit_refusals) {
        s.exit_refusals--;
        s.map_key++;  // the firmware's own activity changed the map meanwhile
        return leave(service::ExitBootServices, s.exit_refusal_status);
    }
    s.exited = true;
    s.system.BootServices = nullptr;
    return leave(service::ExitBootServices, EFI_SUCCESS);
}

void copy_mem(void *destination, const void *source, UINTN length)
{
    (void)enter(service::CopyMem);
    if (length)
        std::memmove(destination, source, length);
    (void)leave(service::CopyMem, EFI_SUCCESS);
}

void set_mem(void *buffer, UINTN size, UINT8 value)
{
    (void)enter(service::SetMem);
    if (size)
        std::memset(buffer, value, size);
    (void)leave(service::SetMem, EFI_SUCCESS);
}

}  // namespace

void install_exit_services(state &s)
{
    s.boot.ExitBootServices = exit_boot_services;
    s.boot.CopyMem = copy_mem;
    s.boot.SetMem = set_mem;
}

void sim_firmware::refuse_exit_boot_services(unsigned times, EFI_STATUS status)
{
    state_->exit_refusals = times;
    state_->exit_refusal_status = status;
}

bool sim_firmware::boot_services_exited() const { return state_->exited; }
std::vector<uint64_t> sim_firmware::exit_keys() const { return state_->exit_keys; }

}  // namespace sim
