// Placeholder PE/COFF entry until the UEFI road is built: it declines to
// start, so firmware gets a clean error instead of a half-done boot.
#include <stdint.h>

extern "C" uint32_t uefi_image_entry(void* image_handle, void* system_table) {
  (void)image_handle;
  (void)system_table;
  return 0x80000003u;  // EFI_UNSUPPORTED
}
