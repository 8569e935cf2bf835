// Number parsers of the UEFI stub. None of them skips blanks, reports an
// error or stops at an overflow: each takes what it can from the start of
// the text and says where it stopped. Unsigned results wrap modulo 2^64;
// signed ones are the low 32 bits of that, negated after a '-'.
#pragma once
#include <stdint.h>

// base 0 detects "0x" (only when a hex digit follows) / leading '0' / decimal;
// base 16 skips a leading "0x" whatever follows; any other base is used as
// given. end (may be null) receives the position after the last digit taken.
uint64_t parse_unsigned_number(const char* text, const char** end, uint32_t base);

// An optional leading '-' negates the low 32 bits of the unsigned reading.
int32_t parse_signed_number(const char* text, const char** end, uint32_t base);

// Result of parse_int_item: what follows the integer just read.
inline constexpr int INT_ITEM_NONE = 0;   // no integer (or no text)
inline constexpr int INT_ITEM_LAST = 1;   // the integer ends the list
inline constexpr int INT_ITEM_COMMA = 2;  // a ',' followed; cursor past it
inline constexpr int INT_ITEM_RANGE = 3;  // a '-' follows; cursor on it

// Reads one integer (base detected, optional '-') at *cursor into *value
// (value may be null) and advances *cursor.
int parse_int_item(const char** cursor, int32_t* value);

// Reads a comma list of integers and ranges "a-b" into values[1..capacity-1]
// and the count into values[0]; capacity 0 only counts (values[0] is then
// scratch and receives the count). Returns where reading stopped.
const char* parse_int_list(const char* text, uint32_t capacity, int32_t* values);

// A number (base detected) and an optional unit letter K M G T P E (either
// case) for a power of 1024; bits shifted past 64 are lost.
uint64_t parse_size_suffix(const char* text, const char** end);
