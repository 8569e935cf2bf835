// Character classes of the UEFI stub's parsers: one byte of class bits for
// each byte value, read as ISO 8859-1. Text, UTF-8 included, is classified
// byte by byte, so a 0xa0 inside a multi-byte character is a blank too.
#pragma once
#include <stdint.h>

inline constexpr uint8_t CHAR_UPPER = 0x01;
inline constexpr uint8_t CHAR_LOWER = 0x02;
inline constexpr uint8_t CHAR_DIGIT = 0x04;
inline constexpr uint8_t CHAR_CONTROL = 0x08;
inline constexpr uint8_t CHAR_PUNCT = 0x10;
inline constexpr uint8_t CHAR_BLANK = 0x20;
inline constexpr uint8_t CHAR_HEX_LETTER = 0x40;
inline constexpr uint8_t CHAR_HARD_SPACE = 0x80;

struct char_class_table_t {
  uint8_t entry[256];
};
extern const char_class_table_t char_class_table;

inline uint8_t char_classes(char c) { return char_class_table.entry[static_cast<uint8_t>(c)]; }

inline bool is_blank(char c) { return (char_classes(c) & CHAR_BLANK) != 0; }

// '0'-'9', 'A'-'F', 'a'-'f': candidates for a digit of any base up to 16.
inline bool is_hex_digit(char c) { return (char_classes(c) & (CHAR_DIGIT | CHAR_HEX_LETTER)) != 0; }

inline bool is_decimal_digit(char c) { return (char_classes(c) & CHAR_DIGIT) != 0; }

// Value of a hexadecimal digit candidate (is_hex_digit must hold).
inline uint32_t hex_digit_value(char c) {
  uint8_t b = static_cast<uint8_t>(c);
  return b <= '9' ? b - '0' : (b | 0x20) - 'a' + 10;
}
