// What the probe can see of its own entry: the argument registers, where it was placed, and
// whether its bytes are exactly those its build produced.
#include "checks.h"
#include "report.h"

// The slot in its own section, which the linker places in the last 8 bytes of the image.
extern "C" {
__attribute__((section(".probe_checksum"))) extern const volatile uint64_t probe_checksum;
__attribute__((used)) const volatile uint64_t probe_checksum = CHECKSUM_UNPATCHED;
}

namespace {

constexpr uint64_t KERNEL_ALIGN = 0x10000;

}  // namespace

void check_entry_registers(uint64_t x1, uint64_t x2, uint64_t x3)
{
    finding("registers", x1 == 0 && x2 == 0 && x3 == 0, "x1=0x%x x2=0x%x x3=0x%x", x1, x2, x3);
}

void check_load_address(uint64_t base)
{
    const bool aligned = base % KERNEL_ALIGN == 0;
    finding("load-address", aligned, aligned ? "0x%x (64 KiB-aligned)" : "0x%x (not 64 KiB-aligned)", base);
}

void check_checksum(uint64_t computed)
{
    const uint64_t embedded = probe_checksum;
    if (embedded == CHECKSUM_UNPATCHED) {
        finding("checksum", false, "the build did not embed one (computed 0x%x)", computed);
        return;
    }
    finding("checksum", embedded == computed, "embedded 0x%x computed 0x%x", embedded, computed);
}
