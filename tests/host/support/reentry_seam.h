// Host stand-in for the branch into the start-up code: the image never
// comes back from it, a test needs control back, so the seam throws the
// re-entry registers.
#pragma once
#include <stdint.h>

struct reentered {
  uint32_t kernel_address;  // r0
  uint32_t tree;            // r1
  uint32_t tree_size;       // r2
};
