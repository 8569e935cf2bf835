// Bounded text formatter of the UEFI stub: integers, characters, byte strings
// and UTF-16 strings (written as UTF-8) into a caller's buffer of a given
// size. Nothing is stored outside the buffer, what is stored is terminated
// whenever the size is above 0, and the result is the length of the complete
// output whatever the size, so a result of size or more means "cut".
//
// No floating point, no 'n', no positional arguments, no allocation and no
// 64-bit division (the image links no helper for it).
#pragma once
#include <stdarg.h>
#include <stdint.h>

// Formats into buffer[0 .. size-1]; buffer is never touched when size is 0.
// Returns the byte count of the whole output without its terminating NUL.
int vformat_to_buffer(char* buffer, uint32_t size, const char* format, va_list arguments);
int format_to_buffer(char* buffer, uint32_t size, const char* format, ...);

// Helpers, exposed for the tests.

// Reads a width or precision at *cursor: a run of decimal digits, or '*'
// for the next int argument; anything else gives 0 and does not move.
int read_field_number(const char** cursor, va_list* arguments);
// Writes the four decimal digits of value (below 10000) into end[-4..-1].
char* emit_four_digits(char* end, uint32_t value);
// Writes the four digits of value mod 10000 before end; returns value / 10000.
uint32_t emit_digit_group(char* end, uint32_t value);
