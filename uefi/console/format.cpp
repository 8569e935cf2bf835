// The UEFI stub's text formatter. Everything here is position independent
// without relocation: no global but string literals, no table of pointers,
// and the only divisions are 32-bit ones by constants (64-bit decimals go
// through 16-bit limbs in base 10000, because the image links no 64-bit
// division helper).
#include "uefi/console/format.h"

#include "lib/cstring.h"

namespace {

constexpr uint32_t no_limit = 0x7fffffffu;
constexpr char digit_table[] = "0123456789ABCDEF";
constexpr char null_text[] = "(null)";

enum : uint8_t {
  flag_left = 1,
  flag_zero = 2,
  flag_plus = 4,
  flag_space = 8,
  flag_alternate = 16,
};

enum : uint8_t { length_none, length_h, length_hh, length_l, length_ll };

// The output position runs on past the buffer so that the result is the
// length of the whole text; only positions inside the buffer are stored.
// Stores compare the position with the size and then use the room left,
// never position + length. The count stops at its largest value instead of
// wrapping: a wrapped count could come out below the size and call a cut
// text whole.
struct Output {
  char* buffer;
  uint32_t size;
  uint32_t count;

  void advance(uint32_t n) { count = n > UINT32_MAX - count ? UINT32_MAX : count + n; }

  void put(char c) {
    if (count < size) buffer[count] = c;
    advance(1);
  }

  void repeat(char c, uint32_t n) {
    if (count < size) {
      uint32_t room = size - count;
      uint32_t stored = n < room ? n : room;
      for (uint32_t i = 0; i < stored; ++i) buffer[count + i] = c;
    }
    advance(n);
  }

  void bytes(const char* text, uint32_t n) {
    if (count < size) {
      uint32_t room = size - count;
      uint32_t stored = n < room ? n : room;
      for (uint32_t i = 0; i < stored; ++i) buffer[count + i] = text[i];
    }
    advance(n);
  }

  // A multi-byte UTF-8 sequence goes in whole or not at all, and never into
  // the last byte, so a cut text never ends in half a character.
  void sequence(const char* seq, uint32_t k) {
    if (count < size) {
      if (size - count > k) {
        for (uint32_t i = 0; i < k; ++i) buffer[count + i] = seq[i];
      } else {
        buffer[count] = 0;
      }
    }
    advance(k);
  }
};

uint32_t blanks_for(uint32_t width, uint32_t length) {
  return width > length ? width - length : 0;
}

bool is_high_surrogate(uint32_t u) { return u >= 0xd800 && u <= 0xdbff; }
bool is_low_surrogate(uint32_t u) { return u >= 0xdc00 && u <= 0xdfff; }

// The UTF-8 length of the longest run of whole characters that fits the
// limit. A high surrogate is taken only with 4 bytes left, so that its
// partner is looked at only when the caller's limit covers it; the unit
// after the limit is never read.
uint32_t measure_utf16(const char16_t* units, uint32_t limit) {
  uint32_t n = 0;
  for (;;) {
    if (n >= limit) break;
    uint32_t u = *units;
    if (u == 0) break;
    uint32_t need = u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
    uint32_t taken = 1;
    if (need > limit - n) break;
    if (is_high_surrogate(u)) {
      if (limit - n <= 3) break;
      if (is_low_surrogate(units[1])) {
        need = 4;
        taken = 2;
      }
    }
    n += need;
    units += taken;
  }
  return n;
}

// Walks the units measured above again, producing exactly length bytes.
void emit_utf16(Output& out, const char16_t* units, uint32_t length) {
  uint32_t produced = 0;
  while (produced < length) {
    uint32_t code = *units++;
    if (is_high_surrogate(code)) {
      uint32_t next = *units;
      if (is_low_surrogate(next)) {
        code = 0x10000 + ((code - 0xd800) << 10) + (next - 0xdc00);
        ++units;
      } else {
        code = 0xfffd;
      }
    } else if (is_low_surrogate(code)) {
      code = 0xfffd;
    }
    if (code < 0x80) {
      out.put(static_cast<char>(code));
      produced += 1;
      continue;
    }
    char seq[4];
    uint32_t k;
    if (code < 0x800) {
      seq[0] = static_cast<char>(0xc0 | (code >> 6));
      k = 2;
    } else if (code < 0x10000) {
      seq[0] = static_cast<char>(0xe0 | (code >> 12));
      k = 3;
    } else {
      seq[0] = static_cast<char>(0xf0 | (code >> 18));
      k = 4;
    }
    for (uint32_t i = 1; i < k; ++i)
      seq[i] = static_cast<char>(0x80 | ((code >> (6 * (k - 1 - i))) & 0x3f));
    out.sequence(seq, k);
    produced += k;
  }
}

// Fills the digit area backwards from end with the decimal digits of value
// and returns where they start; a zero value gives no digits.
char* decimal_digits(char* end, uint64_t value) {
  if (value == 0) return end;
  uint32_t a0 = static_cast<uint32_t>(value) & 0xffff;
  uint32_t a1 = static_cast<uint32_t>(value) >> 16;
  uint32_t a2 = static_cast<uint32_t>(value >> 32) & 0xffff;
  uint32_t a3 = static_cast<uint32_t>(value >> 48);
  // Base-10000 digits of 2^16, 2^32 and 2^48 as weights; every sum stays
  // below 2^32.
  uint32_t carry = emit_digit_group(end, a0 + 5536 * a1 + 7296 * a2 + 656 * a3);
  carry = emit_digit_group(end - 4, carry + 6 * a1 + 9496 * a2 + 7671 * a3);
  carry = emit_digit_group(end - 8, carry + 42 * a2 + 4749 * a3);
  carry = emit_digit_group(end - 12, carry + 281 * a3);
  emit_four_digits(end - 16, carry);
  char* start = end - 20;
  while (start < end - 1 && *start == '0') ++start;
  return start;
}

char* power_of_two_digits(char* end, uint64_t value, uint32_t bits, bool lower) {
  char* p = end;
  uint32_t mask = (1u << bits) - 1;
  char lower_bit = lower ? 0x20 : 0;
  while (value != 0) {
    *--p = static_cast<char>(digit_table[static_cast<uint32_t>(value) & mask] | lower_bit);
    value >>= bits;
  }
  return p;
}

void emit_text(Output& out, const char* text, uint32_t length, uint32_t width, uint8_t flags) {
  uint32_t blanks = blanks_for(width, length);
  if (!(flags & flag_left)) out.repeat(' ', blanks);
  out.bytes(text, length);
  if (flags & flag_left) out.repeat(' ', blanks);
}

void emit_utf16_text(Output& out, const char16_t* units, uint32_t limit, uint32_t width,
                     uint8_t flags) {
  uint32_t length = measure_utf16(units, limit);
  uint32_t blanks = blanks_for(width, length);
  if (!(flags & flag_left)) out.repeat(' ', blanks);
  emit_utf16(out, units, length);
  if (flags & flag_left) out.repeat(' ', blanks);
}

}  // namespace

int read_field_number(const char** cursor, va_list* arguments) {
  const char* p = *cursor;
  if (*p == '*') {
    *cursor = p + 1;
    return va_arg(*arguments, int);
  }
  // Unsigned so that an absurd digit run wraps instead of overflowing.
  uint32_t value = 0;
  while (*p >= '0' && *p <= '9') {
    value = value * 10 + static_cast<uint32_t>(*p - '0');
    ++p;
  }
  *cursor = p;
  return static_cast<int>(value);
}

char* emit_four_digits(char* end, uint32_t value) {
  char* p = end;
  for (int i = 0; i < 4; ++i) {
    uint32_t tenth = (value * 3277) >> 15;  // value / 10, exact below 10000
    *--p = static_cast<char>('0' + (value - tenth * 10));
    value = tenth;
  }
  return end;
}

uint32_t emit_digit_group(char* end, uint32_t value) {
  // value / 10000 by reciprocal multiplication, exact for every 32-bit
  // value: at -Os the compiler would otherwise call the division routine.
  uint32_t quotient = static_cast<uint32_t>((static_cast<uint64_t>(value) * 0xd1b71759u) >> 45);
  emit_four_digits(end, value - quotient * 10000);
  return quotient;
}

int vformat_to_buffer(char* buffer, uint32_t size, const char* format, va_list arguments) {
  va_list ap;
  va_copy(ap, arguments);
  Output out{buffer, size, 0};
  const char* f = format;

  for (;;) {
    char c = *f;
    if (c == 0) break;
    if (c != '%') {
      out.put(c);
      ++f;
      continue;
    }
    if (f[1] == '%') {
      out.put('%');
      f += 2;
      continue;
    }
    ++f;

    uint8_t flags = 0;
    for (;; ++f) {
      if (*f == '-') flags |= flag_left;
      else if (*f == '0') flags |= flag_zero;
      else if (*f == '+') flags |= flag_plus;
      else if (*f == ' ') flags |= flag_space;
      else if (*f == '#') flags |= flag_alternate;
      else break;
    }

    int width_field = read_field_number(&f, &ap);
    uint32_t width = static_cast<uint32_t>(width_field);
    if (width_field < 0) {
      flags |= flag_left;
      width = 0u - width;  // magnitude in unsigned: the most negative int too
    }
    if (flags & flag_left) flags &= ~flag_zero;

    bool has_precision = false;
    uint32_t precision = 0;
    if (*f == '.') {
      ++f;
      int field = read_field_number(&f, &ap);
      if (field >= 0) {
        has_precision = true;
        precision = static_cast<uint32_t>(field);
        flags &= ~flag_zero;
      }
    }

    uint8_t length = length_none;
    if (*f == 'h') {
      ++f;
      length = length_h;
      if (*f == 'h') {
        ++f;
        length = length_hh;
      }
    } else if (*f == 'l') {
      ++f;
      length = length_l;
      if (*f == 'l') {
        ++f;
        length = length_ll;
      }
    }

    char conversion = *f;
    if (conversion == 'c') {
      if (length == length_l) {
        char16_t unit[2] = {static_cast<char16_t>(va_arg(ap, int) & 0xffff), 0};
        emit_utf16_text(out, unit, no_limit, width, flags);
      } else {
        char byte = static_cast<char>(va_arg(ap, int));
        emit_text(out, &byte, 1, width, flags);
      }
    } else if (conversion == 's') {
      const void* pointer = va_arg(ap, const void*);
      if (pointer == nullptr) {
        uint32_t shown = has_precision && precision < 6 ? 0 : 6;
        emit_text(out, null_text, shown, width, flags);
      } else if (length == length_l) {
        emit_utf16_text(out, static_cast<const char16_t*>(pointer),
                        has_precision ? precision : no_limit, width, flags);
      } else {
        const char* text = static_cast<const char*>(pointer);
        uint32_t n = static_cast<uint32_t>(
            LIBC_NAME(strnlen)(text, has_precision ? precision : no_limit));
        emit_text(out, text, n, width, flags);
      }
    } else if (conversion == 'd' || conversion == 'i' || conversion == 'u' || conversion == 'o' ||
               conversion == 'x' || conversion == 'X' || conversion == 'p') {
      bool is_signed = conversion == 'd' || conversion == 'i';
      uint64_t value;
      if (conversion == 'p') {
        value = reinterpret_cast<uintptr_t>(va_arg(ap, void*)) & 0xffffffffu;
        if (!has_precision) precision = 8;  // zero fill still acts: not "given"
      } else if (length == length_ll) {
        value = va_arg(ap, uint64_t);
      } else {
        uint32_t word = static_cast<uint32_t>(va_arg(ap, int));
        if (length == length_h) {
          word = is_signed ? static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(word)))
                           : word & 0xffff;
        } else if (length == length_hh) {
          word = is_signed ? static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(word)))
                           : word & 0xff;
        }
        value = is_signed ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(word)))
                          : word;
      }

      char sign = 0;
      if (is_signed) {
        if (static_cast<int64_t>(value) < 0) {
          sign = '-';
          value = 0 - value;
        } else if (flags & flag_plus) {
          sign = '+';
        } else if (flags & flag_space) {
          sign = ' ';
        }
        if (sign != 0 && width > 0) --width;
      }

      char area[22];
      char* end = area + sizeof area;
      char* start;
      if (conversion == 'o')
        start = power_of_two_digits(end, value, 3, false);
      else if (conversion == 'x' || conversion == 'X' || conversion == 'p')
        start = power_of_two_digits(end, value, 4, conversion != 'X');
      else
        start = decimal_digits(end, value);
      uint32_t digits = static_cast<uint32_t>(end - start);

      uint32_t n = has_precision || conversion == 'p' ? precision : 1;
      if (n < digits) n = digits;

      const char* prefix = nullptr;
      if (flags & flag_alternate) {
        if (conversion == 'o') {
          if (n == digits) ++n;
        } else if (conversion != 'd' && conversion != 'i' && conversion != 'u' && n > 0) {
          prefix = conversion == 'X' ? "0X" : "0x";
          width = width > 2 ? width - 2 : 0;
        }
      }

      if ((flags & flag_zero) && n < width) n = width;

      uint32_t blanks = blanks_for(width, n);
      if (!(flags & flag_left)) out.repeat(' ', blanks);
      if (sign != 0) out.put(sign);
      if (prefix != nullptr) out.bytes(prefix, 2);
      out.repeat('0', n - digits);
      out.bytes(start, digits);
      if (flags & flag_left) out.repeat(' ', blanks);
    } else {
      // Not a conversion this formatter knows, or a NUL that cuts one
      // short: nothing of it is output, and formatting ends here.
      break;
    }
    ++f;
  }

  va_end(ap);
  if (size > 0) buffer[out.count < size - 1 ? out.count : size - 1] = 0;
  return static_cast<int>(out.count);
}

int format_to_buffer(char* buffer, uint32_t size, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  int result = vformat_to_buffer(buffer, size, format, arguments);
  va_end(arguments);
  return result;
}
