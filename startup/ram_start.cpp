// RAM-start check: runs before the global offset table is corrected, so it
// is built without that table and uses no writable global.
#include <stdint.h>

extern "C" uint32_t resolve_ram_start(uint32_t guess, const void* boot_data) {
  (void)boot_data;
  return guess;
}
