/*
 * Evaluates the class tests for all 256 byte values during compilation and keeps the results in
 * one constant table, which the header's inline helpers index by byte. The tests are independent
 * and their bits add up.
 */
#include "lib/ctype.h"

namespace {

constexpr bool in(unsigned c, unsigned first, unsigned last) { return c >= first && c <= last; }

constexpr uint8_t classes_of(unsigned c) {
  uint8_t k = 0;
  // The letter ranges skip 0xd7 and 0xf7, the multiplication and division signs, which count as
  // punctuation below.
  if (in(c, 'A', 'Z') || in(c, 0xc0, 0xd6) || in(c, 0xd8, 0xde)) k |= CHAR_UPPER;
  if (in(c, 'a', 'z') || in(c, 0xdf, 0xf6) || in(c, 0xf8, 0xff)) k |= CHAR_LOWER;
  if (in(c, '0', '9')) k |= CHAR_DIGIT;
  if (in(c, 0x00, 0x1f) || c == 0x7f) k |= CHAR_CONTROL;
  if (in(c, 0x21, 0x2f) || in(c, 0x3a, 0x40) || in(c, 0x5b, 0x60) || in(c, 0x7b, 0x7e) ||
      in(c, 0xa1, 0xbf) || c == 0xd7 || c == 0xf7)
    k |= CHAR_PUNCT;
  // Tab to carriage return are control characters too, so 0x09 gets 0x08 | 0x20 = 0x28.
  if (in(c, 0x09, 0x0d) || c == 0x20 || c == 0xa0) k |= CHAR_BLANK;
  if (in(c, 'A', 'F') || in(c, 'a', 'f')) k |= CHAR_HEX_LETTER;
  if (c == 0x20 || c == 0xa0) k |= CHAR_HARD_SPACE;
  return k;
}

constexpr char_class_table_t build_table() {
  char_class_table_t t{};
  for (unsigned c = 0; c < 256; ++c) t.entry[c] = classes_of(c);
  return t;
}

}  // namespace

// Built at compile time: plain read-only data that no start-up code fills.
constinit const char_class_table_t char_class_table = build_table();
