// The image's string and memory routines against the host C library.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/cstring.h"

namespace {

// The C standard fixes only the sign of a comparison result, so both sides are reduced to -1, 0 or
// 1 first.
int sign(int v) { return (v > 0) - (v < 0); }

// The words starting with 0xff and 0x80 must sort after the letters, which holds only if bytes are
// compared as unsigned.
const std::vector<std::string> kWords = {"", "a", "ab", "abc", "abd", "b", "\xff", "\x80x",
                                         "abcabc", "aaaa", "hello world"};

TEST(StringRoutines, ComparisonsMatchTheHostLibrary) {
  for (const auto& x : kWords)
    for (const auto& y : kWords) {
      EXPECT_EQ(sign(lib_strcmp(x.c_str(), y.c_str())), sign(strcmp(x.c_str(), y.c_str())))
          << x << " vs " << y;
      // Lengths 0 to 5 stop before, at and after the first difference: "abc" and "abd" are equal
      // for n = 2 and differ for n = 3.
      for (size_t n = 0; n < 6; ++n)
        EXPECT_EQ(sign(lib_strncmp(x.c_str(), y.c_str(), n)),
                  sign(strncmp(x.c_str(), y.c_str(), n)))
            << x << " vs " << y << " n=" << n;
      // The extra byte takes in the shorter word's terminator and stays inside both buffers: "a"
      // and "ab" compare two bytes, the second being 0 against 'b'.
      const size_t n = std::min(x.size(), y.size()) + 1;
      EXPECT_EQ(sign(lib_memcmp(x.c_str(), y.c_str(), n)), sign(memcmp(x.c_str(), y.c_str(), n)));
    }
}

TEST(StringRoutines, SearchesMatchTheHostLibrary) {
  for (const auto& x : kWords) {
    const char* s = x.c_str();
    EXPECT_EQ(lib_strlen(s), strlen(s));
    for (size_t max : {size_t{0}, size_t{1}, size_t{3}, size_t{100}}) EXPECT_EQ(lib_strnlen(s, max), strnlen(s, max));
    // For 0 the string searches find the terminator, while memchr gets a length that excludes it
    // and finds nothing. 0xff must match a byte that is negative where char is signed.
    for (int c : {int{'a'}, int{'b'}, int{'c'}, 0, 0xff, int{'z'}}) {
      EXPECT_EQ(lib_strchr(s, c), strchr(s, c)) << x << " " << c;
      EXPECT_EQ(lib_strrchr(s, c), strrchr(s, c)) << x << " " << c;
      EXPECT_EQ(lib_memchr(s, c, x.size()), memchr(s, c, x.size())) << x << " " << c;
    }
    for (const auto& needle : kWords) EXPECT_EQ(lib_strstr(s, needle.c_str()), strstr(s, needle.c_str()));
  }
}

TEST(StringRoutines, MemmoveHandlesBothOverlaps) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{12}})
    for (int shift : {-5, -1, 0, 1, 5}) {
      // With 12 bytes the nonzero shifts overlap in both directions. Shift 5 copies 10-21 to
      // 15-26, where a plain forward copy would overwrite source bytes before reading them; the
      // furthest byte stays below 32.
      char a[32], b[32];
      for (int i = 0; i < 32; ++i) a[i] = b[i] = static_cast<char>('A' + i);
      EXPECT_EQ(lib_memmove(a + 10 + shift, a + 10, n), a + 10 + shift);
      memmove(b + 10 + shift, b + 10, n);
      EXPECT_EQ(0, memcmp(a, b, 32)) << "shift " << shift << ", " << n << " bytes";
    }
}

TEST(StringRoutines, FillAndCopyTouchOnlyTheirRange) {
  unsigned char buf[16];
  memset(buf, 0xAA, sizeof buf);
  EXPECT_EQ(lib_memset(buf + 4, 0x1234, 8), buf + 4);  // only the low byte counts
  for (int i = 0; i < 16; ++i) EXPECT_EQ(buf[i], (i >= 4 && i < 12) ? 0x34 : 0xAA) << i;
  const unsigned char src[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(lib_memcpy(buf + 1, src, 5), buf + 1);
  EXPECT_EQ(0, memcmp(buf + 1, src, 5));
  EXPECT_EQ(buf[0], 0xAA);
  // Byte 6 still holds the earlier fill, which shows that the copy ended after byte 5.
  EXPECT_EQ(buf[6], 0x34);
  lib_memcpy(buf, src, 0);
  EXPECT_EQ(buf[0], 0xAA);
}

}  // namespace
