#include "arch/cpu.h"
#include "arch/cpu_host.h"

#include <cstdlib>

namespace cpu_recording {
namespace {
uint64_t ctr_value;
uint64_t clidr_value;
std::vector<event> log;
kernel_entry_hook entry_hook;
}  // namespace

void reset(uint64_t ctr_el0, uint64_t clidr_el1)
{
    ctr_value = ctr_el0;
    clidr_value = clidr_el1;
    log.clear();
}

const std::vector<event> &events() { return log; }

void set_kernel_entry_hook(kernel_entry_hook hook) { entry_hook = hook; }

}  // namespace cpu_recording

using namespace cpu_recording;

uint64_t read_ctr_el0() { return ctr_value; }
uint64_t read_clidr_el1() { return clidr_value; }
void dc_civac(uint64_t address) { log.push_back({op::dc_civac, address}); }
void ic_ialluis() { log.push_back({op::ic_ialluis, 0}); }
void dsb_ish() { log.push_back({op::dsb_ish, 0}); }
void isb() { log.push_back({op::isb, 0}); }

void branch_to_kernel(uint64_t entry, uint64_t x0, uint64_t x1, uint64_t x2, uint64_t x3)
{
    if (entry_hook)
        entry_hook({entry, x0, x1, x2, x3});
    // Without a hook, or when it returns, a real kernel return would trap here.
    std::abort();
}
