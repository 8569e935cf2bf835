// Big-endian cells as the device tree stores them, built byte by byte so
// that no alignment is assumed anywhere.
#pragma once
#include <stdint.h>

struct cell32 {
  uint8_t bytes[4];
};
struct cell64 {
  uint8_t bytes[8];
};

inline cell32 be32(uint32_t value) {
  cell32 c;
  for (int i = 0; i < 4; ++i) c.bytes[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
  return c;
}

// 64-bit values are two cells, the high one first.
inline cell64 be64(uint64_t value) {
  cell64 c;
  for (int i = 0; i < 8; ++i) c.bytes[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
  return c;
}
