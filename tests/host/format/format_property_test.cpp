// Random formats and arguments (fixed seed) formatted into every buffer size
// from 0 to length + 2: the result never depends on the size, nothing is
// written outside the buffer, and what is stored follows the store rules
// applied to the complete output.
#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdint.h>

#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "uefi/console/format.h"

namespace {

// The arguments of a random format are only known at run time, so they are
// laid out as the i386 calling convention lays out variadic arguments (4-byte
// slots, a 64-bit value in two) and handed over as the va_list that points
// at them. The host tests are always built -m32.
static_assert(std::is_same_v<va_list, char*>, "host tests expect the i386 va_list");

struct Arguments {
  std::vector<uint32_t> words;
  void add_int(int32_t v) { words.push_back(static_cast<uint32_t>(v)); }
  void add_u64(uint64_t v) {
    words.push_back(static_cast<uint32_t>(v));
    words.push_back(static_cast<uint32_t>(v >> 32));
  }
  void add_pointer(const void* p) { words.push_back(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p))); }
};

int format_with(char* buffer, uint32_t size, const std::string& format, Arguments& args) {
  args.words.push_back(0);  // keeps data() valid when there are no arguments
  va_list list = reinterpret_cast<char*>(args.words.data());
  int result = vformat_to_buffer(buffer, size, format.c_str(), list);
  args.words.pop_back();
  return result;
}

// Byte strings and literal text stay ASCII, so that every byte of 0x80 or
// more in the output is part of a UTF-8 sequence written by %ls or %lc.
const char* const byte_strings[] = {"", "a", "abc", "hello world", "0123456789abcdefghij", nullptr};

const char16_t utf16_0[] = u"";
const char16_t utf16_1[] = u"h\u00e9llo\u20ac\U0001D11Ex";
const char16_t utf16_2[] = {u'a', 0xd800, u'b', 0xdc00, 0xd83d, 0xde00, 0x7ff, 0x800, 0xffff, 0};
const char16_t utf16_3[] = {0xd800, 0};
const char16_t utf16_4[] = {0xdbff, 0xdfff, 0xdbff, 0xd800, 0xdc00, 0x80, 0};
const char16_t* const utf16_strings[] = {utf16_0, utf16_1, utf16_2, utf16_3, utf16_4, nullptr};

struct Generator {
  std::mt19937 rng;
  explicit Generator(uint32_t seed) : rng(seed) {}

  uint32_t below(uint32_t n) { return static_cast<uint32_t>(rng() % n); }
  bool chance(uint32_t one_in) { return below(one_in) == 0; }

  uint64_t value64() {
    uint64_t v = (static_cast<uint64_t>(rng()) << 32) | rng();
    switch (below(4)) {
      case 0: return v;
      case 1: return v >> below(64);
      case 2: return 0;
      default: return 0 - (v >> (32 + below(32)));
    }
  }
  int32_t value32() { return static_cast<int32_t>(value64()); }

  // A width or precision field, and the int argument a '*' takes.
  void field(std::string& format, Arguments& args) {
    switch (below(4)) {
      case 0: break;
      case 1: format += std::to_string(below(24)); break;
      case 2:
        format += '*';
        args.add_int(static_cast<int32_t>(below(40)) - 12);
        break;
      default: format += std::to_string(below(3)); break;
    }
  }

  void conversion(std::string& format, Arguments& args) {
    format += '%';
    for (uint32_t i = below(4); i > 0; --i) format += " #+-0"[below(5)];
    field(format, args);
    if (chance(2)) {
      format += '.';
      field(format, args);
    }
    static const char* const lengths[] = {"", "", "h", "hh", "l", "ll"};
    std::string length = lengths[below(6)];
    format += length;
    char conv = "cdiuoxXpsc"[below(10)];
    format += conv;
    bool wide = length == "l";
    switch (conv) {
      case 'c':
        // lc takes any unit; c stays ASCII (see byte_strings).
        args.add_int(wide ? static_cast<int32_t>(rng()) : static_cast<int32_t>(below(128)));
        break;
      case 's':
        if (wide) args.add_pointer(utf16_strings[below(6)]);
        else args.add_pointer(byte_strings[below(6)]);
        break;
      case 'p': args.add_pointer(reinterpret_cast<const void*>(static_cast<uintptr_t>(value32()))); break;
      default:
        if (length == "ll") args.add_u64(value64());
        else args.add_int(value32());
        break;
    }
  }

  void literal(std::string& format) {
    for (uint32_t i = 1 + below(4); i > 0; --i) {
      char c;
      do c = static_cast<char>(' ' + below(95)); while (c == '%');
      format += c;
    }
  }

  std::string make(Arguments& args) {
    std::string format;
    for (uint32_t i = 1 + below(5); i > 0; --i) {
      switch (below(5)) {
        case 0: literal(format); break;
        case 1: format += "%%"; break;
        default: conversion(format, args); break;
      }
    }
    // Now and then a conversion the formatter does not know ends it.
    if (chance(6)) format += std::string("%5") + "nezq%"[below(5)] + "tail";
    return format;
  }
};

size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xf0) return 4;
  if (lead >= 0xe0) return 3;
  return 2;
}

// The buffer a size must leave, derived from the complete output alone:
// single bytes are kept while inside the buffer, a UTF-8 sequence only when
// it ends before the last byte (otherwise a NUL at its start), and the
// terminator goes to min(size - 1, length).
std::string expected_buffer(const std::string& full, uint32_t size, char canary) {
  std::string out(size, canary);
  if (size == 0) return out;
  for (size_t i = 0; i < full.size();) {
    size_t k = utf8_length(static_cast<unsigned char>(full[i]));
    if (i < size) {
      if (k == 1) out[i] = full[i];
      else if (size - i > k) out.replace(i, k, full, i, k);
      else out[i] = 0;
    }
    i += k;
  }
  out[full.size() < size - 1 ? full.size() : size - 1] = 0;
  return out;
}

TEST(FormatProperty, ResultAndStoredBytesForEverySize) {
  Generator gen(20261227);
  constexpr char canary = '\xff';  // never part of ASCII or UTF-8 output
  constexpr size_t guard = 16;
  int cut_sequences = 0;
  for (int round = 0; round < 3000; ++round) {
    Arguments args;
    std::string format = gen.make(args);
    SCOPED_TRACE("format \"" + format + "\"");

    int length = format_with(nullptr, 0, format, args);
    ASSERT_GE(length, 0);
    std::string full(static_cast<size_t>(length) + 1, canary);
    ASSERT_EQ(format_with(full.data(), static_cast<uint32_t>(full.size()), format, args), length);
    ASSERT_EQ(full.back(), '\0');
    full.pop_back();

    for (uint32_t size = 0; size <= static_cast<uint32_t>(length) + 2; ++size) {
      std::string area(guard + size + guard, canary);
      char* buffer = area.data() + guard;
      ASSERT_EQ(format_with(buffer, size, format, args), length) << "size " << size;
      ASSERT_EQ(area.substr(0, guard), std::string(guard, canary)) << "size " << size;
      ASSERT_EQ(area.substr(guard + size), std::string(guard, canary)) << "size " << size;
      std::string expected = expected_buffer(full, size, canary);
      ASSERT_EQ(area.substr(guard, size), expected) << "size " << size;
      if (expected.find(canary) != std::string::npos && size > 0 &&
          expected.find(canary) < size - 1)
        ++cut_sequences;
    }
  }
  // The random formats must have reached the cut-sequence rule, or the
  // property above proved less than it claims.
  EXPECT_GT(cut_sequences, 0);
}

}  // namespace
