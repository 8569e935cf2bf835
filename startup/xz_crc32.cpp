// The CRC32 half of the XZ decoder that its source package leaves to us.
#include "startup/unpack.h"
#include "xz.h"

extern "C" {

__attribute__((section(".bss.zdata.4"))) uint32_t xz_crc32_table[256];

void xz_crc32_init(void) {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i;
    for (int k = 0; k < 8; ++k) r = (r >> 1) ^ (0xEDB88320u & (0u - (r & 1u)));
    xz_crc32_table[i] = r;
  }
}

uint32_t xz_crc32(const uint8_t* buf, size_t size, uint32_t crc) {
  crc = ~crc;
  while (size--) crc = xz_crc32_table[*buf++ ^ (crc & 0xFF)] ^ (crc >> 8);
  return ~crc;
}

}  // extern "C"
