// The integrity check the decoder calls, against zlib's CRC32: every
// alignment of the start, lengths on both sides of the word loop's block,
// long buffers, and a running value carried from one call into the next.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

#include "xz.h"

namespace {

std::vector<uint8_t> random_bytes(size_t size, unsigned seed) {
  std::vector<uint8_t> out(size);
  std::mt19937 rng(seed);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// First byte at an address that is 0 modulo 8, so that an offset k gives
// every alignment the word loop's entry must handle.
const uint8_t* aligned8(const std::vector<uint8_t>& v) {
  const auto a = reinterpret_cast<uintptr_t>(v.data());
  return v.data() + ((8 - (a & 7)) & 7);
}

uint32_t reference(const uint8_t* p, size_t n, uint32_t crc = 0) {
  return static_cast<uint32_t>(crc32(crc, p, static_cast<uInt>(n)));
}

TEST(Crc32, EveryStartOffsetAndShortLength) {
  xz_crc32_init();
  const auto data = random_bytes(512, 10);
  const uint8_t* base = aligned8(data);
  for (size_t offset = 0; offset < 8; ++offset)
    for (size_t length = 0; length <= 300; ++length)
      ASSERT_EQ(xz_crc32(base + offset, length, 0), reference(base + offset, length))
          << "offset " << offset << ", length " << length;
}

TEST(Crc32, LongBuffersAndRunningValue) {
  xz_crc32_init();
  const auto data = random_bytes((1u << 20) + 64, 11);
  const uint8_t* base = aligned8(data);
  struct Case {
    size_t offset, length;
  };
  for (const Case c : {Case{0, 1u << 20}, Case{1, (1u << 20) + 37}, Case{5, 65536 + 3},
                       Case{7, 4096}, Case{2, 100003}})
    EXPECT_EQ(xz_crc32(base + c.offset, c.length, 0), reference(base + c.offset, c.length))
        << "offset " << c.offset << ", length " << c.length;
  // The decoder feeds its output in pieces, each call taking the last value.
  const uint8_t* p = base + 3;
  const size_t total = 300001;
  for (const size_t split : {0u, 1u, 29u, 32u, 33u, 4097u, 150000u, 300001u}) {
    const uint32_t head = xz_crc32(p, split, 0);
    EXPECT_EQ(xz_crc32(p + split, total - split, head), reference(p, total)) << "split " << split;
  }
  EXPECT_EQ(xz_crc32(p, 77, 0xDEADBEEF), reference(p, 77, 0xDEADBEEF));
}

}  // namespace
