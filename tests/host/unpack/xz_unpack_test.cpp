// The XZ wrapper on real streams made by xz(1), and the unpacking driver.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "startup/unpack.h"
#include "tests/host/support/halt_seam.h"
#include "tests/host/support/stream_seam.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes run_xz(const bytes& input, const std::string& options) {
  char in_path[] = "/tmp/xz_unpack_in_XXXXXX";
  const int fd = mkstemp(in_path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fd);
  const std::string cmd = "xz --format=xz --threads=1 -c " + options + " " + in_path;
  FILE* p = popen(cmd.c_str(), "r");
  bytes out;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
  EXPECT_EQ(pclose(p), 0) << cmd;
  unlink(in_path);
  return out;
}

// Half text-like, half random: both LZMA2 chunk kinds, and ARM branch
// opcodes for the filter to convert.
bytes sample_kernel(size_t size) {
  bytes k(size);
  std::mt19937 rng(3);
  for (size_t i = 0; i < size; ++i) {
    if ((i / 4096) % 2) {
      k[i] = static_cast<uint8_t>(rng());
    } else if (i % 4 == 3) {
      k[i] = 0xEB;  // BL
    } else {
      k[i] = static_cast<uint8_t>("boot stage "[i % 11]);
    }
  }
  return k;
}

void append_le32(bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

std::string last_error;
void record_error(const char* message) { last_error = message; }

class XzUnpack : public ::testing::Test {
 protected:
  void SetUp() override {
    heap_start = reinterpret_cast<uint32_t>(heap.data());
    heap_end = heap_start + heap.size();
    heap_cursor = 0;
    heap_live_count = 0;
    last_error = "none";
  }
  // Unpacks with the size word appended, as the image lays it out.
  int unpack(bytes stream, uint32_t size_word, bytes& out) {
    append_le32(stream, size_word);
    out.assign(size_word > (1u << 24) ? 1u << 24 : size_word, 0);
    out.resize(out.size() + 64, 0xCC);  // room past the size word stays untouched
    return xz_unpack_buffer(stream.data(), stream.size(), out.data(), record_error);
  }
  std::vector<uint8_t> heap = std::vector<uint8_t>(0x10000);
};

TEST_F(XzUnpack, UnpacksArmLzma2WithCrc32AndWithoutCheck) {
  const bytes kernel = sample_kernel(300000);
  for (const char* check : {"--check=crc32", "--check=none"}) {
    bytes out;
    const bytes stream = run_xz(kernel, std::string(check) + " --arm --lzma2=dict=32MiB");
    ASSERT_EQ(unpack(stream, kernel.size(), out), 0) << check << ": " << last_error;
    EXPECT_TRUE(std::equal(kernel.begin(), kernel.end(), out.begin())) << check;
    EXPECT_EQ(out[kernel.size()], 0xCC);
    EXPECT_EQ(last_error, "none");
    // The decoder's three blocks are back: the heap is empty again.
    EXPECT_EQ(heap_live_count, 0);
    EXPECT_EQ(heap_cursor, heap_start);
  }
}

TEST_F(XzUnpack, DecoderStateFitsTheHeapButNotAQuarterOfIt) {
  const bytes stream = run_xz(sample_kernel(1000), "--check=crc32 --arm --lzma2=preset=6");
  bytes out;
  EXPECT_EQ(unpack(stream, 1000, out), 0);
  // The decoder's state is three blocks of about 29 KiB in all.
  heap_end = heap_start + 16 * 1024;
  heap_cursor = 0;
  EXPECT_EQ(unpack(stream, 1000, out), -1);
  EXPECT_EQ(last_error, "XZ decompressor ran out of memory");
  EXPECT_EQ(heap_live_count, 0);  // the blocks it had are given back
}

TEST_F(XzUnpack, ErrorsGiveTheirMessages) {
  const bytes kernel = sample_kernel(50000);
  const bytes good = run_xz(kernel, "--check=crc32 --arm --lzma2=preset=6");
  bytes flipped = good;
  flipped[good.size() / 2] ^= 0x10;
  bytes bad_magic = good;
  bad_magic[0] = 'X';
  const std::string options =
      "Input was encoded with settings that are not supported by this XZ decoder";
  struct Case {
    const char* name;
    bytes stream;
    const char* message;
  } cases[] = {
      {"crc64", run_xz(kernel, "--check=crc64 --arm --lzma2=preset=6"), options.c_str()},
      {"sha256", run_xz(kernel, "--check=sha256 --arm --lzma2=preset=6"), options.c_str()},
      {"x86 filter", run_xz(kernel, "--check=crc32 --x86 --lzma2=preset=6"), options.c_str()},
      {"bad magic", bad_magic, "Input is not in the XZ format (wrong magic bytes)"},
      {"truncated", bytes(good.begin(), good.begin() + good.size() / 2),
       "XZ-compressed data is corrupt"},
      {"flipped byte", flipped, "XZ-compressed data is corrupt"},
  };
  for (const auto& c : cases) {
    bytes out;
    last_error = "none";
    heap_cursor = 0;
    EXPECT_EQ(unpack(c.stream, kernel.size(), out), -1) << c.name;
    EXPECT_EQ(last_error, c.message) << c.name;
    EXPECT_EQ(heap_live_count, 0) << c.name;
  }
}

TEST_F(XzUnpack, InputShorterThanTheSizeWordIsCorrupt) {
  // Each input sits in an allocation of exactly its length, so a size word
  // read from before its start shows as an ASan report.
  const bytes good = run_xz(sample_kernel(100), "--check=crc32 --arm --lzma2=preset=6");
  for (uint32_t length = 0; length < 4; ++length) {
    SCOPED_TRACE(length);
    std::unique_ptr<uint8_t[]> input(new uint8_t[length]);
    std::copy(good.begin(), good.begin() + length, input.get());
    bytes out(64, 0xCC);
    last_error = "none";
    heap_cursor = 0;
    EXPECT_EQ(xz_unpack_buffer(input.get(), length, out.data(), record_error), -1);
    EXPECT_EQ(last_error, "XZ-compressed data is corrupt");
    EXPECT_EQ(out, bytes(64, 0xCC));
    EXPECT_EQ(heap_live_count, 0);
  }
}

TEST_F(XzUnpack, OutputIsBoundedByTheSizeWord) {
  const bytes kernel = sample_kernel(20000);
  const bytes stream = run_xz(kernel, "--check=crc32 --arm --lzma2=preset=6");
  bytes out;
  // A size word above the real size still unpacks: the stream's end counts.
  EXPECT_EQ(unpack(stream, kernel.size() + 100, out), 0);
  // One byte short: the decoder would write past the kernel's room.
  EXPECT_EQ(unpack(stream, kernel.size() - 1, out), -1);
  EXPECT_EQ(last_error, "XZ-compressed data is corrupt");
  EXPECT_EQ(out[kernel.size() - 1], 0xCC);
}

TEST_F(XzUnpack, DriverUnpacksTheImageStreamOrHalts) {
  const bytes kernel = sample_kernel(40000);
  bytes input = run_xz(kernel, "--check=crc32 --arm --lzma2=preset=6");
  append_le32(input, kernel.size());
  test_compressed_input = {input.data(), static_cast<uint32_t>(input.size())};
  bytes out(kernel.size());
  const uint32_t heap_from = reinterpret_cast<uint32_t>(heap.data());
  unpack_kernel_proper(reinterpret_cast<uint32_t>(out.data()), heap_from, heap_from + 0x10000, 0x183);
  EXPECT_EQ(out, kernel);
  EXPECT_EQ(output_address, reinterpret_cast<uint32_t>(out.data()));
  EXPECT_EQ(heap_start, heap_from);
  EXPECT_EQ(heap_end, heap_from + 0x10000);
  EXPECT_EQ(machine_number, 0x183u);

  input[20] ^= 0xFF;
  heap_cursor = 0;
  try {
    unpack_kernel_proper(reinterpret_cast<uint32_t>(out.data()), heap_from, heap_from + 0x10000, 0);
    FAIL() << "a damaged stream returned";
  } catch (const halted& h) {
    EXPECT_EQ(h.message, "XZ-compressed data is corrupt");
  }
}

}  // namespace
