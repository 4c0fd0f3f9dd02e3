// One boot on a fresh simulated firmware in a child process, optionally with one firmware call
// made to fail, reported back through a pipe: a crash, a sanitizer report or a hang ends the
// child, never the caller.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/sim/sim_firmware.h"
#include "tests/sweep/boot_checks.h"

namespace sweep {

// The nth call of the service (counted from the start of the boot) answers status.
struct injection {
    sim::service which;
    EFI_STATUS status;
    unsigned nth;
};

// A boot to replay: how the firmware is dressed before it, and what runs.
struct scenario {
    std::string name;
    std::function<void(sim::sim_firmware &)> prepare;
    std::function<EFI_STATUS(sim::sim_firmware &)> boot;
    bool places_image;  // the boot decompresses the kernel into pages of its own
};

struct run_report {
    bool finished = false;  // the child reported; when not, `crash` says how it ended
    std::string crash;
    bool entered = false;
    EFI_STATUS status = EFI_SUCCESS;
    findings found;
    std::vector<sim::service> calls;  // the boot's firmware calls, CopyMem and SetMem left out
};

run_report replay(const scenario &boot, const std::optional<injection> &failure, unsigned time_limit_seconds);

}  // namespace sweep
