// The probe kernel: checks what the loader handed it, reports one line per finding on the UART,
// then powers the machine off.
#include "checks.h"
#include "firmware_tables.h"
#include "report.h"
#include "runtime_map.h"
#include "uart.h"

// Called from entry.S on the probe's own stack. x1..x3 are the registers as found at entry, base
// the address the probe runs at, computed the checksum taken before anything was written.
extern "C" [[noreturn]] void probe_main(uint64_t fdt, uint64_t x1, uint64_t x2, uint64_t x3, uint64_t base,
                                        uint64_t computed)
{
    uart_write("\nprobe: start\n");
    check_entry_registers(x1, x2, x3);
    check_load_address(base);
    check_checksum(computed);

    psci_conduit conduit = psci_conduit::hvc;
    tree t;
    if (check_tree_header(t, fdt)) {
        check_reservations(t);
        chosen_values chosen;
        check_chosen(t, chosen);
        check_runtime_map(chosen);
        check_system_tables(chosen, base);
        if (chosen.has_system_table && plausible_address(chosen.system_table))
            check_seed_table(t, chosen.system_table);
        check_display_table(t, chosen);
        conduit = check_firmware_nodes(t);
        check_pci_functions(t);
        check_tree_marker(t);
    }

    const int failed = failed_findings();
    finding("result", failed == 0, failed == 0 ? "every finding ok" : "%u findings failed",
            static_cast<uint64_t>(failed));
    uart_write("probe: done\n");
    psci_system_off(conduit);
    finding("power-off", false, "SYSTEM_OFF returned");
    for (;;)
        asm volatile("wfi");
}
