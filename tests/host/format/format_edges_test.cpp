// Edges outside the worked examples: the most negative '*' width, reads of
// UTF-16 text that ends without a NUL, and the digit helpers.
#include <gtest/gtest.h>

#include <limits.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "uefi/console/format.h"

namespace {

// The magnitude of INT_MIN does not fit an int; the formatter takes it in
// unsigned arithmetic (UBSan aborts this program on a signed overflow). The
// complete output is then 2^31 bytes long, which shows as the result's
// unsigned value; the buffer holds its start and stays bounded.
TEST(FormatEdges, MostNegativeStarWidth) {
  struct Case {
    const char* format;
    bool text;
  } cases[] = {
      {"%*d", false},
      {"%-*d", false},
      {"%0*d", false},  // left-justify drops zero fill
      {"%*s", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    char buffer[24];
    memset(buffer, 0x5a, sizeof buffer);
    int result = c.text ? format_to_buffer(buffer, 16, c.format, INT_MIN, "42")
                        : format_to_buffer(buffer, 16, c.format, INT_MIN, 42);
    EXPECT_EQ(static_cast<uint32_t>(result), 0x80000000u);
    EXPECT_EQ(std::string(buffer, 16), "42" + std::string(13, ' ') + '\0');
    EXPECT_EQ(std::string(buffer + 16, 8), std::string(8, 0x5a));
  }
  // As a precision the most negative int is simply "no precision".
  char buffer[16];
  EXPECT_EQ(format_to_buffer(buffer, sizeof buffer, "%.*d|%.*s", INT_MIN, 7, INT_MIN, "abc"), 5);
  EXPECT_STREQ(buffer, "7|abc");
}

// Widths whose sum passes 32 bits: the count stops at its largest value, so
// the result still says "cut" to every caller, and the buffer holds the
// start of the text as always.
TEST(FormatEdges, CountSaturatesInsteadOfWrapping) {
  const struct {
    int first, second;
    const char* tail;
    uint32_t result;
  } cases[] = {
      {INT_MIN, INT_MIN, "xyz", 0xffffffffu},  // 2^32 + 3
      {INT_MIN, INT_MAX, "", 0xffffffffu},     // 2^32 - 1, exact
      {INT_MIN, INT_MAX, "x", 0xffffffffu},    // one more would wrap to 0
      {INT_MIN, -1, "x", 0x80000002u},         // far from the top: exact
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << " " << c.second << " " << c.tail);
    char buffer[24];
    memset(buffer, 0x5a, sizeof buffer);
    const int result = format_to_buffer(buffer, 16, "%*c%*c%s", c.first, 'a', c.second, 'b', c.tail);
    EXPECT_EQ(static_cast<uint32_t>(result), c.result);
    EXPECT_EQ(std::string(buffer, 16), "a" + std::string(14, ' ') + '\0');
    EXPECT_EQ(std::string(buffer + 16, 8), std::string(8, 0x5a));
  }
}

// The command line is converted with "%.*ls" and the caller's own byte count
// from text that need not end in a NUL. Each text here sits in an allocation
// of exactly its units, so ASan stops any read of the unit after it.
TEST(FormatEdges, CountedUtf16ReadsNoUnitPastTheCount) {
  struct Case {
    std::vector<char16_t> units;
    int count;  // as the caller counts: an unpaired surrogate is 3 bytes
    std::string stored;
  } cases[] = {
      {{u'a', u'b', u'c'}, 3, "abc"},
      {{u'a', 0x20ac}, 4, "a\xe2\x82\xac"},
      {{u'a', 0xd83d, 0xde00}, 5, "a\xf0\x9f\x98\x80"},
      // A high surrogate at the end is counted by the caller but not
      // written: the formatter never looks for its partner.
      {{u'a', 0xd800}, 4, "a"},
      {{u'a', 0xd800, u'b'}, 5, "a\xef\xbf\xbd" "b"},
      {{0xdc00}, 3, "\xef\xbf\xbd"},
      {{}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    std::unique_ptr<char16_t[]> units(new char16_t[c.units.size()]);
    std::copy(c.units.begin(), c.units.end(), units.get());
    std::vector<char> buffer(c.count + 1, '\x7e');
    int result = format_to_buffer(buffer.data(), c.count + 1, "%.*ls", c.count,
                                  c.units.empty() ? nullptr : units.get());
    EXPECT_EQ(result, static_cast<int>(c.stored.size()));
    EXPECT_EQ(std::string(buffer.data()), c.stored);
  }
}

TEST(FormatEdges, Utf8EncodingBoundaries) {
  struct Case {
    char16_t units[3];
    std::string bytes;
  } cases[] = {
      {{0x7f}, "\x7f"},
      {{0x80}, "\xc2\x80"},
      {{0x7ff}, "\xdf\xbf"},
      {{0x800}, "\xe0\xa0\x80"},
      {{0xd7ff}, "\xed\x9f\xbf"},
      {{0xe000}, "\xee\x80\x80"},
      {{0xffff}, "\xef\xbf\xbf"},
      {{0xd800, 0xdc00}, "\xf0\x90\x80\x80"},
      {{0xdbff, 0xdfff}, "\xf4\x8f\xbf\xbf"},
      {{0xdbff, 0xdbff}, "\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    char buffer[16];
    int result = format_to_buffer(buffer, sizeof buffer, "%ls", c.units);
    EXPECT_EQ(std::string(buffer, result), c.bytes) << std::hex << static_cast<unsigned>(c.units[0]);
    if (c.units[1] == 0) {
      result = format_to_buffer(buffer, sizeof buffer, "%lc", c.units[0]);
      EXPECT_EQ(std::string(buffer, result), c.bytes) << std::hex << static_cast<unsigned>(c.units[0]);
    }
  }
}

TEST(FormatEdges, DigitHelpers) {
  char area[8];
  for (uint32_t v = 0; v < 10000; ++v) {
    char expected[8];
    snprintf(expected, sizeof expected, "%04u", v);
    ASSERT_EQ(emit_four_digits(area + 6, v), area + 6);
    ASSERT_EQ(std::string(area + 2, 4), expected) << v;
  }
  for (uint32_t v : {0u, 9999u, 10000u, 123456789u, 0xffffffffu}) {
    char expected[16];
    snprintf(expected, sizeof expected, "%04u", v % 10000);
    ASSERT_EQ(emit_digit_group(area + 6, v), v / 10000) << v;
    ASSERT_EQ(std::string(area + 2, 4), expected) << v;
  }
}

int read_field(const char* text, size_t* consumed, ...) {
  va_list arguments;
  va_start(arguments, consumed);
  const char* cursor = text;
  int value = read_field_number(&cursor, &arguments);
  va_end(arguments);
  *consumed = static_cast<size_t>(cursor - text);
  return value;
}

TEST(FormatEdges, FieldNumbers) {
  struct Case {
    const char* text;
    int value;
    size_t consumed;
  } cases[] = {
      {"123d", 123, 3}, {"0d", 0, 1}, {"d", 0, 0}, {"*d", -9, 1}, {"", 0, 0},
      {"4294967297x", 1, 10},  // wraps in 32 bits, without overflow
  };
  for (const Case& c : cases) {
    size_t consumed = 99;
    EXPECT_EQ(read_field(c.text, &consumed, -9), c.value) << c.text;
    EXPECT_EQ(consumed, c.consumed) << c.text;
  }
}

}  // namespace
