// Integer and string conversions against the host's snprintf, over random
// flags, widths, precisions, length modifiers and values (fixed seed).
//
// Where this formatter deliberately differs from the C library, the
// generator does not produce the case. The known differences:
//   1. '#' with x or X and a zero value: here "0x0" (the prefix goes with
//      every printed digit), in C just "0".
//   2. p: here eight hexadecimal digits without prefix, in C an
//      implementation's own form ("0x..." or "(nil)").
//   3. ls and lc: here UTF-16 in, UTF-8 out; the host's wide characters are
//      32 bits.
//   4. A null pointer for s: undefined in C.
//   5. Cases C leaves undefined, which this formatter defines: '#' with d, i
//      and u; '0' with c and s; a precision with c; h, hh and ll with c and s.
//   6. Unknown conversions, n, floating point and a '%' after flags or a
//      width: here the output ends at the '%'.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>

#include <random>
#include <string>

#include "uefi/console/format.h"

namespace {

template <typename... A>
void compare(const std::string& format, A... args) {
  char ours[160];
  char theirs[160];
  int ours_result = format_to_buffer(ours, sizeof ours, format.c_str(), args...);
  int theirs_result = snprintf(theirs, sizeof theirs, format.c_str(), args...);
  ASSERT_LT(theirs_result, static_cast<int>(sizeof theirs));
  ASSERT_EQ(ours_result, theirs_result) << "format \"" << format << "\"";
  ASSERT_EQ(std::string(ours, ours_result), std::string(theirs, theirs_result))
      << "format \"" << format << "\"";
}

struct Generator {
  std::mt19937 rng{0x5eed1234};
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(rng() % n); }

  uint64_t value64() {
    uint64_t v = (static_cast<uint64_t>(rng()) << 32) | rng();
    switch (below(6)) {
      case 0: return v;
      case 1: return v >> below(64);  // every digit count
      case 2: return 0;
      case 3: return 0 - (v >> below(64));
      case 4: return static_cast<uint64_t>(INT64_MIN) + below(3) - 1;
      default: return (1ull << below(64)) - below(2);  // powers of two, their neighbours
    }
  }

  std::string flags(const char* allowed) {
    std::string out;
    size_t n = std::char_traits<char>::length(allowed);
    for (uint32_t i = below(4); i > 0; --i) out += allowed[below(static_cast<uint32_t>(n))];
    return out;
  }

  // Width or precision: absent, written digits, or '*' (star set).
  std::string field(bool& star, int& value, int low) {
    star = false;
    switch (below(3)) {
      case 0: return "";
      case 1: return std::to_string(below(30));
      default:
        star = true;
        value = static_cast<int>(below(60)) + low;
        return "*";
    }
  }
};

// Calls compare with the '*' arguments that the format takes before value.
template <typename V>
void compare_with_fields(const std::string& format, bool width_star, int width, bool precision_star,
                         int precision, V value) {
  if (width_star && precision_star) compare(format, width, precision, value);
  else if (width_star) compare(format, width, value);
  else if (precision_star) compare(format, precision, value);
  else compare(format, value);
}

TEST(FormatDifferential, IntegerConversions) {
  Generator gen;
  static const char* const lengths[] = {"", "h", "hh", "l", "ll"};
  for (int round = 0; round < 40000; ++round) {
    char conv = "diuoxX"[gen.below(6)];
    bool is_signed = conv == 'd' || conv == 'i';
    bool hex = conv == 'x' || conv == 'X';
    uint64_t value = gen.value64();
    // Difference 5: '#' only where C defines it.
    std::string format = "%" + gen.flags(is_signed || conv == 'u' ? "-0+ " : "-0+ #");
    bool width_star, precision_star;
    int width = 0, precision = 0;
    format += gen.field(width_star, width, -30);
    if (gen.below(2)) format += "." + gen.field(precision_star, precision, -5);
    else precision_star = false;
    const char* length = lengths[gen.below(5)];
    format += length;
    format += conv;

    bool ll = std::string(length) == "ll";
    uint32_t word = static_cast<uint32_t>(value);
    // Difference 1: no '#' hexadecimal of a value that prints as zero.
    if (hex && format.find('#') != std::string::npos) {
      std::string l(length);
      uint64_t shown = ll ? value : l == "h" ? (word & 0xffff) : l == "hh" ? (word & 0xff) : word;
      if (shown == 0) continue;
    }
    SCOPED_TRACE(format);
    if (ll)
      compare_with_fields(format, width_star, width, precision_star, precision,
                          static_cast<long long>(value));
    else
      compare_with_fields(format, width_star, width, precision_star, precision,
                          static_cast<int>(word));
    if (HasFatalFailure()) return;
  }
}

TEST(FormatDifferential, ByteStringsAndCharacters) {
  Generator gen;
  static const char* const texts[] = {"", "x", "abc", "quite a long text of bytes", "\x7f\x80\xff"};
  for (int round = 0; round < 10000; ++round) {
    bool width_star, precision_star = false;
    int width = 0, precision = 0;
    // Difference 5: no '#' or '0', no length modifiers, no precision for c.
    std::string format = "%" + gen.flags("-+ ");
    format += gen.field(width_star, width, -30);
    bool is_char = gen.below(3) == 0;
    if (!is_char && gen.below(2)) format += "." + gen.field(precision_star, precision, -5);
    format += is_char ? 'c' : 's';
    format += "|";
    SCOPED_TRACE(format);
    if (is_char) {
      compare_with_fields(format, width_star, width, false, 0, static_cast<int>(gen.rng()));
    } else {
      compare_with_fields(format, width_star, width, precision_star, precision, texts[gen.below(5)]);
    }
    if (HasFatalFailure()) return;
  }
}

}  // namespace
