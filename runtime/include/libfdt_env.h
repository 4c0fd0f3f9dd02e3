/* The environment the device-tree library's headers expect: the standard integer types,
   the string routines, and the big-endian cell types with their conversions. The tree is
   big-endian and the processor little-endian, so every conversion swaps bytes. */
#ifndef LIBFDT_ENV_H
#define LIBFDT_ENV_H

#include <limits.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the cell conversions below assume a little-endian processor"
#endif

/* Values as they lie in the tree: big-endian. */
typedef uint16_t fdt16_t;
typedef uint32_t fdt32_t;
typedef uint64_t fdt64_t;

static inline uint16_t fdt16_to_cpu(fdt16_t value) { return __builtin_bswap16(value); }
static inline fdt16_t cpu_to_fdt16(uint16_t value) { return __builtin_bswap16(value); }
static inline uint32_t fdt32_to_cpu(fdt32_t value) { return __builtin_bswap32(value); }
static inline fdt32_t cpu_to_fdt32(uint32_t value) { return __builtin_bswap32(value); }
static inline uint64_t fdt64_to_cpu(fdt64_t value) { return __builtin_bswap64(value); }
static inline fdt64_t cpu_to_fdt64(uint64_t value) { return __builtin_bswap64(value); }

#endif
