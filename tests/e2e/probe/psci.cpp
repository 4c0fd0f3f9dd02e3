/*
 * Asks the firmware to power the machine off by trapping to it with the conduit's instruction.
 */
#include "psci.h"

#include <stdint.h>

namespace {

constexpr uint64_t PSCI_SYSTEM_OFF = 0x84000008;

}  // namespace

void psci_system_off(psci_conduit conduit)
{
    // Bound to x0, where the firmware expects the function number; the asm operand is read-write
    // because a refused call leaves its status there.
    register uint64_t x0 asm("x0") = PSCI_SYSTEM_OFF;
    // The calling convention lets the firmware change x0..x17.
    if (conduit == psci_conduit::smc)
        asm volatile("smc #0"
                     : "+r"(x0)
                     :
                     : "x1", "x2", "x3", "x4", "x5", "x6", "x7", "x8", "x9", "x10", "x11", "x12", "x13", "x14",
                       "x15", "x16", "x17", "memory");
    else
        asm volatile("hvc #0"
                     : "+r"(x0)
                     :
                     : "x1", "x2", "x3", "x4", "x5", "x6", "x7", "x8", "x9", "x10", "x11", "x12", "x13", "x14",
                       "x15", "x16", "x17", "memory");
}
