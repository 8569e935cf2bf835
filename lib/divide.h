// ARM EABI integer division. The compiler emits calls to these for every
// '/' and '%' in the image; the host build links the same source so the
// tests can call it by name.
#pragma once
#include <stdint.h>

extern "C" {
uint32_t __aeabi_uidiv(uint32_t numerator, uint32_t denominator);
int32_t __aeabi_idiv(int32_t numerator, int32_t denominator);
// Quotient in the low word (r0), remainder in the high word (r1).
uint64_t __aeabi_uidivmod(uint32_t numerator, uint32_t denominator);
uint64_t __aeabi_idivmod(int32_t numerator, int32_t denominator);
[[noreturn]] void report_division_by_zero();
}
