// A fault inside the probe: report it and power off, so a test sees at once what went wrong.
#include "psci.h"
#include "report.h"

extern "C" [[noreturn]] void probe_exception(uint64_t vector, uint64_t esr, uint64_t elr, uint64_t far)
{
    finding("exception", false, "vector %u ESR 0x%x ELR 0x%x FAR 0x%x", vector, esr, elr, far);
    print("probe: done\n");
    // The tree may be what faulted, so the conduit is not looked up again.
    psci_system_off(psci_conduit::hvc);
    for (;;)
        asm volatile("wfi");
}
