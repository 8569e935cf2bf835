/*
 * Drives the number parsers with tables of text and expected outcome, then checks the character
 * class table against byte ranges. Most rows pin two things: the value produced and how far the
 * parser moved, measured as an offset from the start of the text. The cases build on one another,
 * from single unsigned and signed numbers to comma and range items, whole lists and sizes with a
 * unit letter. Guard values placed in output variables show whether a parser wrote something or
 * left it alone.
 */
#include "uefi/numparse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/ctype.h"

namespace {

// Base 0 asks the parser to detect the base from the text's prefix; other values are given to it
// as they are.
struct unsigned_case {
  const char* text;
  uint32_t base;
  uint64_t value;
  size_t taken;  // bytes from the start to the end position
};

// The end position tells apart results of equal value. "08" in base 0 turns octal at the leading 0
// and stops at the 8, so it gives 0 with one byte taken. In base 16 one prefix is skipped, so
// "0x0x1" reads the second 0 and stops at the second x, three bytes in.
TEST(ParseUnsignedNumber, Table) {
  const unsigned_case cases[] = {
      // base detection
      {"123", 0, 123, 3},
      {"0x1f", 0, 31, 4},
      {"0X1F", 0, 31, 4},
      {"017", 0, 15, 3},
      {"08", 0, 0, 1},
      {"0x", 0, 0, 1},
      {"0xg", 0, 0, 1},
      {"0b101", 0, 0, 1},
      {"", 0, 0, 0},
      {"0", 0, 0, 1},
      {"9z", 0, 9, 1},
      // base 16 given: "0x" is skipped even without a digit after it
      {"abc", 16, 2748, 3},
      {"ABC", 16, 2748, 3},
      {"0x", 16, 0, 2},
      {"0xzz", 16, 0, 2},
      {"0x0x1", 16, 0, 3},
      // base 10: no sign, no blanks
      {"1f", 10, 1, 1},
      {"-5", 10, 0, 0},
      {" 5", 10, 0, 0},
      {"0x10", 10, 0, 1},
      // base 8: no prefix, digits below 8 only
      {"0x1f", 8, 0, 1},
      {"0778", 8, 63, 3},
      // other bases are used unchanged; candidates stop at 'f'
      {"zz", 36, 0, 0},
      {"19", 36, 45, 2},
      {"fg", 36, 15, 1},
      {"101", 2, 5, 3},
      {"1012", 2, 5, 3},
      {"000", 1, 0, 3},
      {"1", 1, 0, 0},
      // wrap modulo 2^64, every digit still taken
      {"99999999999999999999", 10, 7766279631452241919ull, 20},
      {"18446744073709551616", 10, 0, 20},
      {"18446744073709551615", 10, 0xffffffffffffffffull, 20},
      {"0x1ffffffffffffffff", 0, 0xffffffffffffffffull, 19},
      {"0x10000000000000000", 0, 0, 19},
      {"01777777777777777777777", 0, 0xffffffffffffffffull, 23},
  };
  for (const auto& c : cases) {
    const char* end = nullptr;
    EXPECT_EQ(parse_unsigned_number(c.text, &end, c.base), c.value) << '"' << c.text << "\" base " << c.base;
    EXPECT_EQ(end - c.text, static_cast<ptrdiff_t>(c.taken)) << '"' << c.text << "\" base " << c.base;
  }
}

// A null end pointer is allowed in all three parsers; the value is the same as with one.
TEST(ParseUnsignedNumber, NoEndPosition) {
  EXPECT_EQ(parse_unsigned_number("0x1f", nullptr, 0), 31u);
  EXPECT_EQ(parse_signed_number("-7", nullptr, 10), -7);
  EXPECT_EQ(parse_size_suffix("2k", nullptr), 2048u);
}

TEST(ParseUnsignedNumber, HexDigitsOfEveryByte) {
  // Only '0'-'9', 'A'-'F' and 'a'-'f' are digit candidates, whatever their
  // case or the byte's other classes (0xc1 is an upper-case letter, 0xa0 a blank).
  for (int b = 1; b < 256; ++b) {
    // A string of one byte; the loop starts at 1 because 0 would make it empty.
    char text[2] = {static_cast<char>(b), 0};
    const char* end;
    uint64_t v = parse_unsigned_number(text, &end, 16);
    bool digit = (b >= '0' && b <= '9') || (b >= 'a' && b <= 'f') || (b >= 'A' && b <= 'F');
    EXPECT_EQ(end - text, digit ? 1 : 0) << b;
    if (digit) {
      // Setting bit 0x20 folds upper case to lower: 'C' (0x43) becomes 'c' (0x63), and 'c' - 'a' +
      // 10 is 12.
      EXPECT_EQ(v, static_cast<uint64_t>(b <= '9' ? b - '0' : (b | 0x20) - 'a' + 10)) << b;
    }
  }
}

struct signed_case {
  const char* text;
  uint32_t base;
  int32_t value;
  size_t taken;
};

// One leading minus is taken before the digits. "--5" therefore uses up the first minus, finds no
// digit at the second and ends with value 0 and one byte taken.
TEST(ParseSignedNumber, Table) {
  const signed_case cases[] = {
      {"-5", 10, -5, 2},
      {"5", 10, 5, 1},
      {"-0x10", 0, -16, 5},
      {"--5", 10, 0, 1},
      {"-", 10, 0, 1},
      {"-4294967297", 10, -1, 11},      // 2^32 + 1: low 32 bits are 1
      {"4294967295", 10, -1, 10},       // low 32 bits all ones
      {"-2147483648", 10, INT32_MIN, 11},  // negation without signed overflow
      {"2147483648", 10, INT32_MIN, 10},
      {"-0", 0, 0, 2},
  };
  for (const auto& c : cases) {
    const char* end = nullptr;
    EXPECT_EQ(parse_signed_number(c.text, &end, c.base), c.value) << '"' << c.text << '"';
    EXPECT_EQ(end - c.text, static_cast<ptrdiff_t>(c.taken)) << '"' << c.text << '"';
  }
}

// The result code tells what follows the number, and the cursor shows whether that separator was
// consumed.
struct item_case {
  const char* text;
  int result;
  int32_t value;
  size_t cursor;  // offset after the call
};

// A comma is consumed but a range hyphen is not: "5,6" leaves the cursor at 2, on the 6, while
// "5-7" leaves it at 1, on the hyphen. A lone "-" counts as no item, yet the cursor has moved past
// it.
TEST(ParseIntItem, Table) {
  const item_case cases[] = {
      {"5", INT_ITEM_LAST, 5, 1},
      {"-5", INT_ITEM_LAST, -5, 2},
      {"5,6", INT_ITEM_COMMA, 5, 2},
      {"5-7", INT_ITEM_RANGE, 5, 1},
      {"5x", INT_ITEM_LAST, 5, 1},
      {"0x10,", INT_ITEM_COMMA, 16, 5},
      {"010,", INT_ITEM_COMMA, 8, 4},
      {"x", INT_ITEM_NONE, 0, 0},
      {"-", INT_ITEM_NONE, 0, 1},
      {",5", INT_ITEM_NONE, 0, 0},
      {"-2147483648", INT_ITEM_LAST, INT32_MIN, 11},
  };
  for (const auto& c : cases) {
    const char* cursor = c.text;
    // The preset differs from every expected value, so the rows "x" and "-" prove that 0 is
    // written even when no item is found.
    int32_t value = 12345;
    EXPECT_EQ(parse_int_item(&cursor, &value), c.result) << '"' << c.text << '"';
    EXPECT_EQ(value, c.value) << '"' << c.text << '"';
    EXPECT_EQ(cursor - c.text, static_cast<ptrdiff_t>(c.cursor)) << '"' << c.text << '"';
    // Without a value slot the result and the cursor are the same.
    const char* cursor2 = c.text;
    EXPECT_EQ(parse_int_item(&cursor2, nullptr), c.result);
    EXPECT_EQ(cursor2, cursor);
  }
}

// An empty text, a null text and a null cursor all return before the value is stored, unlike text
// such as "x", which sets it to 0.
TEST(ParseIntItem, NothingToReadLeavesValueUnwritten) {
  int32_t value = 77;
  const char* empty = "";
  EXPECT_EQ(parse_int_item(&empty, &value), INT_ITEM_NONE);
  EXPECT_EQ(value, 77);
  const char* none = nullptr;
  EXPECT_EQ(parse_int_item(&none, &value), INT_ITEM_NONE);
  EXPECT_EQ(value, 77);
  EXPECT_EQ(parse_int_item(nullptr, &value), INT_ITEM_NONE);
  EXPECT_EQ(value, 77);
}

// The capacity includes element 0, which holds the count, so a capacity of 4 has room for three
// values.
struct list_case {
  const char* text;
  uint32_t capacity;
  std::vector<int32_t> values;  // the stored values, count = size
  size_t stop;                  // offset of the returned position
};

// A range stores its values below the last, and the last is then read as an item of its own. Hence
// "1-3-5" stores 1, 2, then 3, 4, then 5 without repeating the 3, and "-5-" stops at -1 because
// its missing last is never stored. A descending range such as "5-3,8" ends the parse at offset 2
// with nothing stored.
TEST(ParseIntList, Table) {
  const list_case cases[] = {
      {"1,2,3", 10, {1, 2, 3}, 5},
      {"1-4,7", 10, {1, 2, 3, 4, 7}, 5},
      {"-5--3", 10, {-5, -4, -3}, 5},
      {"3-3", 10, {3}, 3},
      {"5-3,8", 10, {}, 2},
      {"1,,2", 10, {1}, 2},
      {"x", 10, {}, 0},
      {"", 10, {}, 0},
      {"-5-", 10, {-5, -4, -3, -2, -1}, 3},  // missing last reads as 0
      {"2-", 10, {}, 2},
      {"1-3-5", 10, {1, 2, 3, 4, 5}, 5},     // last starts the next range
      {"0x10-0x12", 10, {16, 17, 18}, 9},
      // capacities 1 to 5
      {"1,2,3", 1, {}, 0},
      {"7", 2, {7}, 1},
      {"1,2", 2, {1}, 2},
      {"1-10", 2, {1}, 2},
      {"1,2,3,4,5", 3, {1, 2}, 4},
      {"1-10", 4, {1, 2, 3}, 2},
      {"2,1-3", 5, {2, 1, 2, 3}, 5},
      {"1-2,9", 4, {1, 2, 9}, 5},
      {"1-3,9", 4, {1, 2, 3}, 4},            // full after the range's last
  };
  for (const auto& c : cases) {
    std::vector<int32_t> values(c.capacity + 2, -99);  // two guard elements
    const char* stop = parse_int_list(c.text, c.capacity, values.data());
    SCOPED_TRACE(std::string("\"") + c.text + "\" capacity " + std::to_string(c.capacity));
    EXPECT_EQ(stop - c.text, static_cast<ptrdiff_t>(c.stop));
    // Fatal on a mismatch, since comparing the elements means little once the count is wrong.
    ASSERT_EQ(values[0], static_cast<int32_t>(c.values.size()));
    for (size_t k = 0; k < c.values.size(); ++k) EXPECT_EQ(values[k + 1], c.values[k]) << k;
    // Element 0 is written even for capacity 0, so the guard check never starts below 1. For
    // capacity 4 it covers elements 4 and 5.
    for (size_t k = c.capacity > 0 ? c.capacity : 1; k < values.size(); ++k)
      EXPECT_EQ(values[k], -99) << "element " << k << " beyond the capacity";
  }
}

// Capacity 0 still walks the whole text: four values from the range plus the 7 make 5, and the
// returned position is the end.
TEST(ParseIntList, CountingOnlyStoresNothingButTheCount) {
  int32_t values[2] = {-99, -99};
  const char* text = "1-4,7";
  EXPECT_EQ(parse_int_list(text, 0, values), text + 5);
  EXPECT_EQ(values[0], 5);
  EXPECT_EQ(values[1], -99);
}

TEST(ParseIntList, WideRangesNeitherOverflowNorWrapTheCount) {
  // A full-width range stores only what fits ...
  int32_t values[4];
  const char* text = "-2147483648-2147483647";
  // The first number has 11 characters and the hyphen one more, so parsing stops at offset 12, the
  // start of the last number, once three values have filled the array.
  EXPECT_EQ(parse_int_list(text, 4, values), text + 12);
  EXPECT_EQ(values[0], 3);
  EXPECT_EQ(values[1], INT32_MIN);
  EXPECT_EQ(values[3], INT32_MIN + 2);
  // ... and counting one gives the largest count element 0 can hold.
  int32_t count[1];
  // The range holds 2^32 values, which would wrap to 0 in a 32-bit count.
  parse_int_list(text, 0, count);
  EXPECT_EQ(count[0], INT32_MAX);
  // Each range alone holds 2^31 values, one more than INT32_MAX, so the limit must also hold while
  // a second range is added.
  parse_int_list("0-2147483647,0-2147483647", 0, count);
  EXPECT_EQ(count[0], INT32_MAX);
}

// The taken length includes the unit letter when one is recognised.
struct size_case {
  const char* text;
  uint64_t value;
  size_t taken;
};

// Each unit shifts the number left by a further 10 bits, from k at 10 to E at 60. "17E" is 16 + 1
// shifted by 60: the 16 becomes 2^64 and drops out, leaving 2^60. A unit without digits, as in
// "k", is still consumed and gives 0.
TEST(ParseSizeSuffix, Table) {
  const size_case cases[] = {
      {"4k", 4096, 2},
      {"4K", 4096, 2},
      {"1M", 1ull << 20, 2},
      {"1m", 1ull << 20, 2},
      {"2G", 1ull << 31, 2},
      {"2g", 1ull << 31, 2},
      {"1T", 1ull << 40, 2},
      {"5t", 5ull << 40, 2},
      {"1P", 1ull << 50, 2},
      {"1p", 1ull << 50, 2},
      {"1E", 1ull << 60, 2},
      {"1e", 1ull << 60, 2},
      {"0x10k", 16384, 5},
      {"0x1E", 30, 4},  // 'E' is a hex digit here, not a unit
      {"010K", 8192, 4},
      {"1KB", 1024, 2},
      {"3x", 3, 1},
      {"1D", 1, 1},
      {"1F", 1, 1},
      {"1U", 1, 1},
      {"16", 16, 2},
      {"k", 0, 1},
      {"", 0, 0},
      {"17E", 1ull << 60, 3},                  // bits shifted past 64 are lost
      {"0xfffffffffffffffK", 0xfffffffffffffc00ull, 18},
  };
  for (const auto& c : cases) {
    const char* end = nullptr;
    EXPECT_EQ(parse_size_suffix(c.text, &end), c.value) << '"' << c.text << '"';
    EXPECT_EQ(end - c.text, static_cast<ptrdiff_t>(c.taken)) << '"' << c.text << '"';
  }
}

// The expected byte is built up bit by bit because classes overlap: 'A' is 0x01 | 0x40 = 0x41, tab
// is 0x08 | 0x20 = 0x28 and the blank is 0x20 | 0x80 = 0xa0.
TEST(CharClassTable, EveryByteHasItsClasses) {
  auto in = [](int c, int a, int b) { return c >= a && c <= b; };
  for (int c = 0; c < 256; ++c) {
    uint8_t want = 0;
    // The upper half follows Latin-1, where 0xd7 and 0xf7 are the multiplication and division
    // signs. They split the letter ranges here and count as punctuation below.
    if (in(c, 'A', 'Z') || in(c, 0xc0, 0xd6) || in(c, 0xd8, 0xde)) want |= 0x01;
    if (in(c, 'a', 'z') || in(c, 0xdf, 0xf6) || in(c, 0xf8, 0xff)) want |= 0x02;
    if (in(c, '0', '9')) want |= 0x04;
    if (c <= 0x1f || c == 0x7f) want |= 0x08;
    if (in(c, 0x21, 0x2f) || in(c, 0x3a, 0x40) || in(c, 0x5b, 0x60) || in(c, 0x7b, 0x7e) ||
        in(c, 0xa1, 0xbf) || c == 0xd7 || c == 0xf7)
      want |= 0x10;
    if (in(c, 0x09, 0x0d) || c == 0x20 || c == 0xa0) want |= 0x20;
    if (in(c, 'A', 'F') || in(c, 'a', 'f')) want |= 0x40;
    if (c == 0x20 || c == 0xa0) want |= 0x80;
    EXPECT_EQ(char_class_table.entry[c], want) << "byte " << c;
  }
  EXPECT_EQ(char_class_table.entry[0x85], 0);  // 0x80-0x9f: no class
}

}  // namespace
