// The EABI division routines against the host's own division.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <random>

#include "lib/divide.h"
#include "tests/host/support/halt_seam.h"

namespace {

TEST(Division, UnsignedMatchesTheHost) {
  std::mt19937 rng(7);
  const uint32_t edges[] = {1, 2, 3, 7, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF};
  for (int i = 0; i < 20000; ++i) {
    // The random shift of 0 to 31 spreads the divisors over all magnitudes; unshifted ones would
    // nearly all be huge and the quotients tiny.
    uint32_t n = rng(), d = rng() >> (rng() % 32);
    if (i < 64) {
      // The first 64 rounds pair every edge with every edge: i = 10 gives n = edges[2] = 3 and d =
      // edges[1] = 2.
      n = edges[i % 8];
      d = edges[i / 8];
    }
    if (d == 0) d = 1;
    // The quotient is in the low word and the remainder in the high one: 7 by 2 gives
    // 0x0000000100000003.
    const uint64_t qr = __aeabi_uidivmod(n, d);
    ASSERT_EQ(__aeabi_uidiv(n, d), n / d) << n << "/" << d;
    ASSERT_EQ(static_cast<uint32_t>(qr), n / d);
    ASSERT_EQ(static_cast<uint32_t>(qr >> 32), n % d);
  }
}

TEST(Division, SignedTruncatesTowardZero) {
  std::mt19937 rng(11);
  // INT32_MIN itself is left out because the table also holds -1, and that pair would overflow the
  // host's own division.
  const int32_t edges[] = {1, -1, 2, -2, 7, -7, INT32_MAX, INT32_MIN + 1};
  for (int i = 0; i < 20000; ++i) {
    int32_t n = static_cast<int32_t>(rng()), d = static_cast<int32_t>(rng()) >> (rng() % 32);
    if (i < 64) {
      n = edges[i % 8];
      d = edges[i / 8];
    }
    if (d == 0) d = 3;
    const uint64_t qr = __aeabi_idivmod(n, d);
    ASSERT_EQ(__aeabi_idiv(n, d), n / d) << n << "/" << d;
    ASSERT_EQ(static_cast<int32_t>(static_cast<uint32_t>(qr)), n / d);
    // The remainder takes the dividend's sign: -7 by 2 is -3 with remainder -1.
    ASSERT_EQ(static_cast<int32_t>(static_cast<uint32_t>(qr >> 32)), n % d);
  }
  // The one quotient C leaves undefined wraps, as a hardware divider does.
  EXPECT_EQ(__aeabi_idiv(INT32_MIN, -1), INT32_MIN);
  EXPECT_EQ(__aeabi_idiv(INT32_MIN, 1), INT32_MIN);
  EXPECT_EQ(static_cast<uint32_t>(__aeabi_idivmod(INT32_MIN, -1) >> 32), 0u);
}

TEST(Division, ByZeroHalts) {
  // Yields the halt message, or "returned" when the call comes back, so a routine that does not
  // halt fails the comparison.
  auto message = [](auto call) {
    try {
      call();
    } catch (const halted& h) {
      return h.message;
    }
    return std::string("returned");
  };
  EXPECT_EQ(message([] { __aeabi_uidiv(5, 0); }), "Attempting division by 0!");
  EXPECT_EQ(message([] { __aeabi_idiv(-5, 0); }), "Attempting division by 0!");
  EXPECT_EQ(message([] { __aeabi_uidivmod(0, 0); }), "Attempting division by 0!");
  EXPECT_EQ(message([] { __aeabi_idivmod(INT32_MIN, 0); }), "Attempting division by 0!");
}

}  // namespace
