// The CRC32 half of the XZ decoder that its source package leaves to us.
#include "startup/unpack.h"
#include "xz.h"

extern "C" {

__attribute__((section(".bss.zdata.4"))) uint32_t xz_crc32_table[256];

// The word loop takes whole blocks of this many bytes from a word-aligned
// address; crc is kept inverted across the call, as the entry keeps it.
constexpr size_t crc_bulk_block = 32;
uint32_t xz_crc32_bulk(uint32_t crc, const uint8_t* words, size_t blocks, const uint32_t* table);

#ifdef MOVRA_HOST_TEST
// The host has no word loop of its own: the same contract, byte by byte.
uint32_t xz_crc32_bulk(uint32_t crc, const uint8_t* words, size_t blocks, const uint32_t* table) {
  for (size_t n = blocks * crc_bulk_block; n != 0; --n)
    crc = table[*words++ ^ (crc & 0xFF)] ^ (crc >> 8);
  return crc;
}
#endif

void xz_crc32_init(void) {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i;
    for (int k = 0; k < 8; ++k) r = (r >> 1) ^ (0xEDB88320u & (0u - (r & 1u)));
    xz_crc32_table[i] = r;
  }
}

uint32_t xz_crc32(const uint8_t* buf, size_t size, uint32_t crc) {
  // The word loop gets the table's address as an argument; compiled code
  // fetches it from the offset table again on every byte, which is left
  // only to the few bytes before and after the blocks.
  const uint32_t* const table = xz_crc32_table;
  crc = ~crc;
  // The word loop loads whole words, which this processor needs aligned.
  while (size != 0 && (reinterpret_cast<uintptr_t>(buf) & 3u) != 0) {
    crc = table[*buf++ ^ (crc & 0xFF)] ^ (crc >> 8);
    --size;
  }
  const size_t blocks = size / crc_bulk_block;
  if (blocks != 0) {
    crc = xz_crc32_bulk(crc, buf, blocks, table);
    buf += blocks * crc_bulk_block;
    size -= blocks * crc_bulk_block;
  }
  while (size--) crc = table[*buf++ ^ (crc & 0xFF)] ^ (crc >> 8);
  return ~crc;
}

}  // extern "C"
