// The few AArch64 instructions the boot path issues. On the host a recording stand-in
// takes their place, so tests can see what would have been issued.
#pragma once

#include <stdint.h>

uint64_t read_ctr_el0();
uint64_t read_clidr_el1();
void dc_civac(uint64_t address);
void ic_ialluis();
void dsb_ish();
void isb();

// Branch with link to entry with x0..x3 set; a permanently undefined instruction stands
// behind the branch, so a kernel that returns traps.
[[noreturn]] void branch_to_kernel(uint64_t entry, uint64_t x0, uint64_t x1, uint64_t x2, uint64_t x3);
