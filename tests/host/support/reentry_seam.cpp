/*
 * Throws the three arguments unchanged, in register order, unwinding the caller.
 */
#include "tests/host/support/reentry_seam.h"

#include "uefi/entry.h"

extern "C" void uefi_reentry(uint32_t kernel_address, uint32_t tree, uint32_t tree_size) {
  throw reentered{kernel_address, tree, tree_size};
}
