// The AArch64 instructions of the boot path, as inline assembly. Each cache or barrier
// instruction also tells the compiler that memory is touched, so no load or store is moved
// across it.
#include "arch/cpu.h"

uint64_t read_ctr_el0()
{
    uint64_t value;
    asm volatile("mrs %0, ctr_el0" : "=r"(value));
    return value;
}

uint64_t read_clidr_el1()
{
    uint64_t value;
    asm volatile("mrs %0, clidr_el1" : "=r"(value));
    return value;
}

void dc_civac(uint64_t address) { asm volatile("dc civac, %0" : : "r"(address) : "memory"); }

void ic_ialluis() { asm volatile("ic ialluis" : : : "memory"); }

void dsb_ish() { asm volatile("dsb ish" : : : "memory"); }

void isb() { asm volatile("isb" : : : "memory"); }

// Written whole in assembly so that no compiler-chosen register can clash with x0..x3: the
// arguments arrive as entry in x0 and the kernel's x0..x3 in x1..x4, are shifted into place
// through x16 (the intra-procedure scratch register), and the branch links back to a
// permanently undefined instruction, so a kernel that returns traps there.
__attribute__((naked)) void branch_to_kernel(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t)
{
    asm volatile(
        "mov x16, x0\n\t"
        "mov x0, x1\n\t"
        "mov x1, x2\n\t"
        "mov x2, x3\n\t"
        "mov x3, x4\n\t"
        "blr x16\n\t"
        "udf #0");
}
