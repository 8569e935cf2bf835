// The bounded formatter with a fuzzed format and fuzzed arguments.
//
// Input: a little-endian u16 buffer size, the format up to its NUL, then
// the arguments in the order the format reads them: 4 bytes per int or
// pointer value, 8 per 'll' integer, and for s / ls a length byte (0xff: a
// null pointer) followed by that many bytes or UTF-16 units. Missing bytes
// read as zeros.
//
// What must hold, observed on the formatter itself:
// - the result is the same for every buffer size;
// - the result is the sum of what each conversion and each stretch of plain
//   text gives when formatted alone (nothing but the count links them), and
//   a total that no int holds is never reported as a short text;
// - a small buffer holds the start of what a large one holds, cut only
//   before a whole UTF-8 sequence, and is terminated where the text ends or
//   in its last byte;
// - nothing is read or written outside the buffer, the arguments and the
//   strings (each an exact heap block, so the sanitizer sees any overrun).
#include <stdarg.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "uefi/console/format.h"

// On the 32-bit host an argument list is a pointer into 4-byte stack words,
// and a 64-bit argument is two of them; the target builds one from the heap.
static_assert(std::is_same_v<va_list, char*>, "the fuzz target needs the i386 argument list");

namespace {

[[noreturn]] void fail(const char* what) {
  fprintf(stderr, "format fuzz: %s\n", what);
  __builtin_trap();
}

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  uint8_t byte() { return at < size ? data[at++] : 0; }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t{byte()} << (8 * i);
    return v;
  }
};

// One stretch of the format formatted on its own: plain text or one
// conversion, with the argument words it reads.
struct Piece {
  std::string format;
  std::vector<uint32_t> words;
};

struct Strings {
  std::vector<std::unique_ptr<char[]>> bytes;
  std::vector<std::unique_ptr<char16_t[]>> units;
};

uint32_t string_argument(Reader& in, bool wide, Strings& keep) {
  const uint8_t length = in.byte();
  if (length == 0xff) return 0;
  if (wide) {
    keep.units.emplace_back(new char16_t[length + 1]);
    char16_t* u = keep.units.back().get();
    for (uint32_t i = 0; i < length; ++i) u[i] = static_cast<char16_t>(in.byte() | in.byte() << 8);
    u[length] = 0;
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(u));
  }
  keep.bytes.emplace_back(new char[length + 1]);
  char* b = keep.bytes.back().get();
  for (uint32_t i = 0; i < length; ++i) b[i] = static_cast<char>(in.byte());
  b[length] = 0;
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(b));
}

// Splits the format the way its grammar reads it and draws the argument
// words; stops where the formatter stops (an unknown conversion).
std::vector<Piece> split(const std::string& format, Reader& in, Strings& keep) {
  std::vector<Piece> pieces;
  size_t i = 0;
  auto text = [&](const std::string& t) {
    if (pieces.empty() || !pieces.back().words.empty() || pieces.back().format.find('%') != std::string::npos)
      pieces.push_back({});
    pieces.back().format += t;
  };
  while (i < format.size()) {
    if (format[i] != '%') {
      text(std::string(1, format[i++]));
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      // Kept apart: "%%" is one byte of output from two of format.
      pieces.push_back({"%%", {}});
      i += 2;
      continue;
    }
    Piece p;
    size_t j = i + 1;
    auto at = [&](size_t k) { return k < format.size() ? format[k] : '\0'; };
    while (strchr("-0+ #", at(j)) && at(j)) ++j;
    auto field = [&]() {
      if (at(j) == '*') {
        p.words.push_back(in.u32());
        ++j;
      } else {
        while (at(j) >= '0' && at(j) <= '9') ++j;
      }
    };
    field();
    if (at(j) == '.') {
      ++j;
      field();
    }
    int length = 0;  // 1 h, 2 hh, 3 l, 4 ll
    if (at(j) == 'h') {
      ++j;
      length = 1;
      if (at(j) == 'h') ++j, length = 2;
    } else if (at(j) == 'l') {
      ++j;
      length = 3;
      if (at(j) == 'l') ++j, length = 4;
    }
    const char c = at(j);
    if (c == 'c' || c == 'p') {
      p.words.push_back(in.u32());
    } else if (c == 's') {
      p.words.push_back(string_argument(in, length == 3, keep));
    } else if (c && strchr("diuoxX", c)) {
      p.words.push_back(in.u32());
      if (length == 4) p.words.push_back(in.u32());
    } else {
      break;  // the formatter ends here, printing nothing of this one
    }
    p.format = format.substr(i, j + 1 - i);
    pieces.push_back(std::move(p));
    i = j + 1;
  }
  return pieces;
}

// Formats with the words as the whole argument list, in an exact heap block.
int run(char* buffer, uint32_t size, const std::string& format, const std::vector<uint32_t>& words) {
  std::unique_ptr<uint32_t[]> list(new uint32_t[words.size() + (words.empty() ? 1 : 0)]);
  if (!words.empty()) memcpy(list.get(), words.data(), words.size() * 4);
  return vformat_to_buffer(buffer, size, format.c_str(), reinterpret_cast<va_list>(list.get()));
}

constexpr uint32_t LARGE = 1u << 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  const uint32_t small = (in.byte() | in.byte() << 8) % 512;
  std::string format;
  while (in.at < in.size && in.data[in.at] != 0 && format.size() < 256) format += static_cast<char>(in.data[in.at++]);
  in.byte();

  Strings keep;
  const std::vector<Piece> pieces = split(format, in, keep);
  std::vector<uint32_t> words;
  std::string whole;
  for (const Piece& p : pieces) {
    whole += p.format;
    words.insert(words.end(), p.words.begin(), p.words.end());
  }

  // Each stretch alone, counted in 64 bits.
  uint64_t total = 0;
  for (const Piece& p : pieces) total += static_cast<uint32_t>(run(nullptr, 0, p.format, p.words));

  std::unique_ptr<char[]> none(new char[1]);
  const uint32_t r0 = static_cast<uint32_t>(run(none.get() + 1, 0, whole, words));
  std::unique_ptr<char[]> large(new char[LARGE]);
  memset(large.get(), 0x7e, LARGE);
  const uint32_t rl = static_cast<uint32_t>(run(large.get(), LARGE, whole, words));
  std::unique_ptr<char[]> cut(new char[small ? small : 1]);
  memset(cut.get(), 0x7e, small ? small : 1);
  const uint32_t rs = static_cast<uint32_t>(run(small ? cut.get() : cut.get() + 1, small, whole, words));

  if (r0 != rl || rs != rl) fail("the result depends on the buffer size");
  if (total < INT32_MAX) {
    if (rl != total) fail("the result is not the sum of its conversions");
  } else if (rl < static_cast<uint32_t>(INT32_MAX)) {
    fail("an output longer than any int holds is reported as a short one");
  }

  if (rl < LARGE) {
    if (large[rl] != 0) fail("the whole text is not terminated");
    if (small > 0) {
      const uint32_t end = rl < small - 1 ? rl : small - 1;
      if (cut[end] != 0) fail("a cut text is not terminated in its last byte");
      for (uint32_t k = 0; k < end; ++k) {
        if (cut[k] == large[k]) continue;
        // A UTF-8 sequence that does not fit whole is left out.
        if (cut[k] == 0 && (static_cast<uint8_t>(large[k]) & 0xc0) == 0xc0) break;
        fail("a cut text differs from the start of the whole text");
      }
    }
  }
  return 0;
}
