// The host stand-in for the AArch64 instructions: it records what would have been issued.
#pragma once

#include <stdint.h>

#include <vector>

namespace cpu_recording {

enum class op { dc_civac, ic_ialluis, dsb_ish, isb };

struct event {
    op kind;
    uint64_t address;  // DC CIVAC only
};

struct kernel_entry {
    uint64_t entry, x0, x1, x2, x3;
};

// Sets the register values read_ctr_el0 and read_clidr_el1 answer, and clears the log.
void reset(uint64_t ctr_el0, uint64_t clidr_el1);
const std::vector<event> &events();

// Called by branch_to_kernel with the registers; it must not return (a test longjmps out).
using kernel_entry_hook = void (*)(const kernel_entry &entry);
void set_kernel_entry_hook(kernel_entry_hook hook);

}  // namespace cpu_recording
