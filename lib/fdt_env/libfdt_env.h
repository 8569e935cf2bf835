// Environment of the device-tree library: fixed-width types, big-endian
// conversions and the image's own string routines.
#ifndef MOVRA_LIBFDT_ENV_H
#define MOVRA_LIBFDT_ENV_H

#include <limits.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef MOVRA_HOST_TEST
#include <string.h>
#else
#include "lib/cstring.h"
#endif

typedef uint16_t fdt16_t;
typedef uint32_t fdt32_t;
typedef uint64_t fdt64_t;

// The shifts work on a promoted int, so the cast must drop the bits above 16: 0x1234 gives
// 0x123412, then 0x3412.
static inline uint16_t fdt16_to_cpu(fdt16_t x) { return (uint16_t)((x >> 8) | (x << 8)); }
// Swapping twice restores the value, so one function serves both directions.
static inline fdt16_t cpu_to_fdt16(uint16_t x) { return fdt16_to_cpu(x); }
static inline uint32_t fdt32_to_cpu(fdt32_t x) {
  return (x >> 24) | ((x >> 8) & 0xFF00u) | ((x << 8) & 0xFF0000u) | (x << 24);
}
static inline fdt32_t cpu_to_fdt32(uint32_t x) { return fdt32_to_cpu(x); }
static inline uint64_t fdt64_to_cpu(fdt64_t x) {
  // Each half is byte-swapped and the halves trade places: the low word of x becomes the high
  // word.
  return ((uint64_t)fdt32_to_cpu((uint32_t)x) << 32) | fdt32_to_cpu((uint32_t)(x >> 32));
}
static inline fdt64_t cpu_to_fdt64(uint64_t x) { return fdt64_to_cpu(x); }

#endif
