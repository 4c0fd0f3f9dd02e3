// The simulation's life: building the tables, the one current instance, and the plumbing every
// service goes through (counting, logging, injected failures and hooks).
#include "tests/sim/sim_firmware.h"

#include <cstdio>
#include <cstdlib>

#include "firmware/system_table.h"
#include "tests/sim/sim_state.h"

namespace sim {
namespace {

// Service functions take no context argument, so they reach the simulation through this pointer.
// It is null outside a sim_firmware's lifetime.
state *live = nullptr;

// Indexed by the numeric value of service, so the names must stand in the enum's order. The
// assertion below catches a missing or extra name, but not two that are swapped.
constexpr const char *service_names[] = {
    "AllocatePages", "FreePages", "GetMemoryMap", "AllocatePool", "FreePool",
    "CreateEvent", "SetTimer", "WaitForEvent", "CloseEvent",
    "HandleProtocol", "LocateProtocol", "LocateHandleBuffer", "LocateDevicePath",
    "InstallConfigurationTable", "ExitBootServices", "Stall", "DisconnectController",
    "CopyMem", "SetMem",
    "ReadKeyStroke", "OutputString",
    "GetRNG", "GetMemoryAttributes", "SetMemoryAttributes", "ClearMemoryAttributes",
    "HashLogExtendEvent", "GetEventLog", "MapPcrToMrIndex",
    "SetVirtualAddressMap", "GetVariable", "SetVariable",
    "PciRead", "PciWrite", "PciGetLocation",
    "SmbiosGetNext",
    "QueryMode", "SetMode",
    "LoadFile", "ConvertTextToDevicePath", "OpenVolume", "Open", "Close", "Read", "GetInfo",
};
static_assert(std::size(service_names) == static_cast<size_t>(service::count_));

size_t index_of(service which) { return static_cast<size_t>(which); }

void fill_header(EFI_TABLE_HEADER &header, uint64_t signature, uint32_t size)
{
    header.Signature = signature;
    // The major revision sits in the upper 16 bits and the minor in the lower, so 2 and 70 give
    // 0x00020046.
    header.Revision = (2u << 16) | 70u;
    header.HeaderSize = size;
}

}  // namespace

const char *service_name(service which) { return service_names[index_of(which)]; }

// The runtime services are the ones listed, so a service added to the enum counts as boot-time
// until it is named here.
bool is_boot_time_service(service which)
{
    return which != service::SetVirtualAddressMap && which != service::GetVariable &&
           which != service::SetVariable;
}

state &current()
{
    if (!live) {
        std::fprintf(stderr, "simulated firmware called with no sim_firmware alive\n");
        std::abort();
    }
    return *live;
}

// A returned status is the injected answer, and nullopt means the service should do its work. The
// counter moves first, so number is this call's own place, starting at 1, and failing calls are
// counted too.
std::optional<EFI_STATUS> enter(service which)
{
    state &s = current();
    unsigned number = ++s.counts[index_of(which)];
    if (s.logging) {
        s.log.push_back(which);
        // The exit flag is read on entry, so a call lands in after_exit only if the exit was
        // already in force when it began.
        if (s.exited && is_boot_time_service(which))
            s.after_exit.push_back(which);
    }
    // Ranges are compared, not used up. Where two overlap, the one requested first decides.
    for (const injected_failure &failure : s.failures[index_of(which)])
        if (number >= failure.first && number <= failure.last)
            return failure.status;
    return std::nullopt;
}

EFI_STATUS leave(service which, EFI_STATUS status)
{
    state &s = current();
    // This is the number enter() gave the call, provided no other call of the same service has
    // entered since.
    unsigned number = s.counts[index_of(which)];
    auto &hooks = s.hooks[index_of(which)];
    for (size_t i = 0; i < hooks.size();) {
        if (hooks[i].call == number) {
            // The hook is moved out and erased before it runs: it fires once, and it may itself
            // call after_call(), which can reallocate this vector. The index stays put after an
            // erase because the next entry has slid into its place.
            auto hook = std::move(hooks[i].hook);
            hooks.erase(hooks.begin() + static_cast<std::ptrdiff_t>(i));
            hook();
        } else {
            i++;
        }
    }
    return status;
}

sim_firmware::sim_firmware() : state_(std::make_unique<state>())
{
    if (live) {
        std::fprintf(stderr, "only one sim_firmware may exist at a time\n");
        std::abort();
    }
    // Set before the install steps, because current() aborts while this is null.
    live = state_.get();
    state &s = *state_;

    fill_header(s.system.Hdr, EFI_SYSTEM_TABLE_SIGNATURE, sizeof(EFI_SYSTEM_TABLE));
    fill_header(s.boot.Hdr, 0x56524553544f4f42ull, sizeof(EFI_BOOT_SERVICES));    // "BOOTSERV"
    fill_header(s.runtime.Hdr, 0x56524553544e5552ull, sizeof(EFI_RUNTIME_SERVICES));  // "RUNTSERV"
    // The tables point into the state object itself, which stays at one heap address until the
    // destructor ends.
    s.system.FirmwareVendor = s.vendor.data();
    s.system.FirmwareRevision = 0x10000;
    s.system.BootServices = &s.boot;
    s.system.RuntimeServices = &s.runtime;

    install_memory_services(s);
    install_pool_services(s);
    install_table_services(s);
    install_protocol_services(s);
    install_event_services(s);
    install_console_services(s);
    install_exit_services(s);
    install_runtime_services(s);
    install_file_services(s);

    reset_arena();
    build_default_memory_map(s);

    system_table = &s.system;
    reset_product_globals();
}

sim_firmware::~sim_firmware()
{
    // The members are destroyed only after this body, so the pool is released while the state
    // still exists, and live is null before the state goes.
    system_table = nullptr;
    release_pool(*state_);
    reset_arena();
    live = nullptr;
}

EFI_SYSTEM_TABLE *sim_firmware::table() { return &state_->system; }
EFI_HANDLE sim_firmware::image_handle() { return state_->image_handle; }
state &sim_firmware::internals() { return *state_; }

unsigned sim_firmware::calls(service which) const { return state_->counts[index_of(which)]; }
const std::vector<service> &sim_firmware::call_log() const { return state_->log; }
std::vector<service> sim_firmware::calls_after_exit() const { return state_->after_exit; }

std::vector<service> sim_firmware::calls_after_first_exit_attempt() const
{
    if (!state_->first_exit_attempt)
        return {};
    // The stored value is the log index of the first attempt, and the 1 added skips that call. If
    // it was the last call logged, the range is empty.
    auto from = state_->log.begin() + static_cast<std::ptrdiff_t>(*state_->first_exit_attempt) + 1;
    return std::vector<service>(from, state_->log.end());
}

void sim_firmware::log_calls(bool on) { state_->logging = on; }

void sim_firmware::fail(service which, EFI_STATUS status, unsigned nth, unsigned times)
{
    // Without this check, times = 0 would make last one less than first, which the overflow test
    // below would take for a wrap and turn into failing forever.
    if (nth == 0 || times == 0)
        return;
    // Turns the relative request into absolute call numbers. With 1 call already made, nth = 2 and
    // times = 2 give first = 3 and last = 4. A range that would wrap ends at the largest unsigned
    // value.
    unsigned first = calls(which) + nth;
    unsigned last = times == forever || first + times - 1 < first ? ~0u : first + times - 1;
    state_->failures[index_of(which)].push_back({first, last, status});
}

void sim_firmware::after_call(service which, std::function<void()> hook, unsigned nth)
{
    // Zero would name a call already made, so the request is dropped.
    if (nth == 0)
        return;
    state_->hooks[index_of(which)].push_back({calls(which) + nth, std::move(hook)});
}

}  // namespace sim
