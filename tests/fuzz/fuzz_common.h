// What the fuzz targets share: a byte reader over the input, and a failed
// check that stops the run the way a sanitizer finding does, so that
// libFuzzer keeps the input.
#pragma once
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "tests/host/support/fake_firmware.h"

namespace fuzz {

[[noreturn]] inline void fail(const char* target, const std::string& what) {
  fprintf(stderr, "%s fuzz: %s\n", target, what.c_str());
  __builtin_trap();
}

// Missing bytes read as zeros, so every input is a whole scenario.
struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool empty() const { return at >= size; }
  uint8_t u8() { return at < size ? data[at++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
  uint32_t u32() { return u16() | static_cast<uint32_t>(u16()) << 16; }
  uint64_t u64() { return u32() | static_cast<uint64_t>(u32()) << 32; }
  // The rest of the input.
  const uint8_t* rest(size_t* n) {
    *n = at < size ? size - at : 0;
    const uint8_t* p = data + (at < size ? at : size);
    at = size;
    return p;
  }
};

// The fake firmware's own books: misuse it noticed is a finding too.
inline void check_books(const char* target, const fake::FakeFirmware& fw) {
  if (!fw.problems().empty()) fail(target, "firmware: " + fw.problems().front());
}

}  // namespace fuzz
