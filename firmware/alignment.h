// Rounding of addresses and sizes to a power-of-two alignment.
#pragma once

#include <stdint.h>

constexpr uint64_t round_down(uint64_t value, uint64_t alignment) { return value & ~(alignment - 1); }
constexpr uint64_t round_up(uint64_t value, uint64_t alignment) { return round_down(value + alignment - 1, alignment); }
