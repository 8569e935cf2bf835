// Restoring shift-and-subtract division in 32-bit operations only: this file
// must not contain '/' or '%' itself (they would call back into it), and a
// 64-bit helper would be a libgcc routine the image does not have.
#include "lib/divide.h"

namespace {

struct quotient_remainder {
  uint32_t quotient;
  uint32_t remainder;
};

quotient_remainder divide_unsigned(uint32_t n, uint32_t d) {
  if (d == 0) report_division_by_zero();
  uint32_t q = 0, r = 0;
  for (int bit = 31; bit >= 0; --bit) {
    r = (r << 1) | ((n >> bit) & 1u);
    if (r >= d) {
      r -= d;
      q |= 1u << bit;
    }
  }
  return {q, r};
}

uint32_t magnitude(int32_t v) {
  // Through unsigned arithmetic so that INT32_MIN has a magnitude too.
  return v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
}

quotient_remainder divide_signed(int32_t n, int32_t d) {
  const auto qr = divide_unsigned(magnitude(n), magnitude(d));
  // C semantics: the quotient truncates towards zero, the remainder takes the
  // numerator's sign. INT32_MIN / -1 wraps to INT32_MIN as the hardware
  // divide instruction of later processors does.
  const uint32_t q = ((n < 0) != (d < 0)) ? 0u - qr.quotient : qr.quotient;
  const uint32_t r = n < 0 ? 0u - qr.remainder : qr.remainder;
  return {q, r};
}

uint64_t pack(quotient_remainder qr) {
  return (static_cast<uint64_t>(qr.remainder) << 32) | qr.quotient;
}

}  // namespace

extern "C" {

uint32_t __aeabi_uidiv(uint32_t numerator, uint32_t denominator) {
  return divide_unsigned(numerator, denominator).quotient;
}

int32_t __aeabi_idiv(int32_t numerator, int32_t denominator) {
  return static_cast<int32_t>(divide_signed(numerator, denominator).quotient);
}

uint64_t __aeabi_uidivmod(uint32_t numerator, uint32_t denominator) {
  return pack(divide_unsigned(numerator, denominator));
}

uint64_t __aeabi_idivmod(int32_t numerator, int32_t denominator) {
  return pack(divide_signed(numerator, denominator));
}

}  // extern "C"
