#include "uefi/numparse.h"

#include "lib/ctype.h"

namespace {

bool is_zero_x(const char* p) { return p[0] == '0' && (p[1] == 'x' || p[1] == 'X'); }

}  // namespace

uint64_t parse_unsigned_number(const char* text, const char** end, uint32_t base) {
  const char* p = text;
  if (base == 0) {
    if (is_zero_x(p) && is_hex_digit(p[2])) {
      base = 16;
      p += 2;
    } else {
      base = p[0] == '0' ? 8 : 10;
    }
  } else if (base == 16 && is_zero_x(p)) {
    p += 2;
  }
  // Multiplication only: the image links no 64-bit division helper, and a
  // value that outgrows 64 bits simply wraps.
  uint64_t value = 0;
  while (is_hex_digit(*p)) {
    uint32_t digit = hex_digit_value(*p);
    if (digit >= base) break;
    value = value * base + digit;
    ++p;
  }
  if (end) *end = p;
  return value;
}

int32_t parse_signed_number(const char* text, const char** end, uint32_t base) {
  bool negative = text[0] == '-';
  uint32_t low = static_cast<uint32_t>(parse_unsigned_number(text + (negative ? 1 : 0), end, base));
  // Negated as unsigned so that the most negative value cannot overflow.
  return static_cast<int32_t>(negative ? 0u - low : low);
}

int parse_int_item(const char** cursor, int32_t* value) {
  if (!cursor || !*cursor || **cursor == '\0') return INT_ITEM_NONE;
  const char* p = *cursor;
  bool negative = *p == '-';
  if (negative) ++p;
  const char* after;
  uint32_t low = static_cast<uint32_t>(parse_unsigned_number(p, &after, 0));
  *cursor = after;
  if (value) *value = static_cast<int32_t>(negative ? 0u - low : low);
  // With base detection a number that was read always moved the position.
  if (after == p) return INT_ITEM_NONE;
  if (*after == ',') {
    *cursor = after + 1;
    return INT_ITEM_COMMA;
  }
  if (*after == '-') return INT_ITEM_RANGE;
  return INT_ITEM_LAST;
}

const char* parse_int_list(const char* text, uint32_t capacity, int32_t* values) {
  const char* cursor = text;
  bool counting = capacity == 0;
  // Slot indices never pass the capacity; counting only, the count tops out
  // at the largest value element 0 can hold instead of wrapping.
  uint32_t limit = counting ? 0x80000000u : capacity;
  auto grow = [limit](uint32_t i, uint32_t n) { return n >= limit - i ? limit : i + n; };
  uint32_t i = 1;
  while (counting || i < capacity) {
    int32_t* target = counting ? &values[0] : &values[i];
    int r = parse_int_item(&cursor, target);
    if (r == INT_ITEM_NONE) break;
    if (r != INT_ITEM_RANGE) {
      i = grow(i, 1);
      if (r == INT_ITEM_LAST) break;
      continue;
    }
    // Cursor on the range's '-'. The last number is read again as the next
    // item, so only start .. last - 1 are stored here.
    int32_t start = *target;
    ++cursor;
    int32_t last = parse_signed_number(cursor, nullptr, 0);
    if (last < start) break;
    // The span of two int32 values always fits in uint32.
    uint32_t span = static_cast<uint32_t>(last) - static_cast<uint32_t>(start);
    if (!counting) {
      uint32_t k = i;
      for (int32_t v = start; v < last && k < capacity; ++v, ++k) values[k] = v;
    }
    i = grow(i, span);
  }
  values[0] = static_cast<int32_t>(i - 1);
  return cursor;
}

uint64_t parse_size_suffix(const char* text, const char** end) {
  const char* p;
  uint64_t value = parse_unsigned_number(text, &p, 0);
  // Unit letters in order of their power of 1024. Folding with 0x20 maps
  // only the upper-case letter onto each of them.
  static constexpr char units[] = "kmgtpe";
  char c = static_cast<char>(*p | 0x20);
  for (uint32_t k = 0; units[k] != '\0'; ++k) {
    if (c == units[k]) {
      value <<= 10 * (k + 1);
      ++p;
      break;
    }
  }
  if (end) *end = p;
  return value;
}
