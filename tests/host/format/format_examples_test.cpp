// The formatter's worked examples: what a buffer of a given size holds
// afterwards, and what each conversion prints into a large buffer.
#include <gtest/gtest.h>

#include <stdint.h>

#include <string>

#include "uefi/console/format.h"

namespace {

using Call = int (*)(char* buffer, uint32_t size);

// Records the call's source text beside it, so a failing row names itself.
#define CALL(...) #__VA_ARGS__, [](char* b, uint32_t n) { return format_to_buffer(b, n, __VA_ARGS__); }

// This fill value occurs in none of the expected outputs, so a canary byte seen in a comparison is
// one the formatter left alone.
constexpr char canary = '\xa5';

// Turns bytes into text such as "68 00 a5 ", so that a failed comparison shows NULs and UTF-8
// bytes plainly.
std::string hex_dump(const std::string& bytes) {
  std::string out;
  static const char hex[] = "0123456789abcdef";
  // The loop variable has to be unsigned: as a signed char, 0xa5 would be negative and the shift
  // would index in front of the digit table. Unsigned, it gives index 10 and then 5.
  for (unsigned char c : bytes) {
    out += hex[c >> 4];
    out += hex[c & 15];
    out += ' ';
  }
  return out;
}

const char16_t mixed[] = u"ab\u20ac\U0001D11E\u00e9";           // 1+1+3+4+2 = 11 bytes
const char16_t hello[] = u"h\u00e9llo\u20ac\U0001D11Ex";        // 1+2+1+1+1+3+4+1 = 14 bytes
const char16_t lone_high_mid[] = {u'a', 0xd800, u'b', 0};
const char16_t lone_low_mid[] = {u'a', 0xdc00, u'b', 0};
const char16_t lone_high_end[] = {u'a', 0xd800, 0};

// Buffer size against stored bytes. `stored` is the whole buffer afterwards,
// canary bytes included where the formatter must leave the buffer as it was.
struct SizeCase {
  const char* label;
  Call call;
  uint32_t size;
  // Its length equals `size`. The rows pass that length explicitly because the text contains NULs,
  // at which the plain const char* constructor would stop.
  std::string stored;
  // Length of the complete output without its terminator, whatever `size` is: "%d" of -12345 gives
  // 6 although the three bytes hold just "-1" and a NUL.
  int result;
};

// In the row for `mixed` at size 5, "ab" leaves three bytes. The euro sign would fill them and
// leave no room for the terminator, so a NUL goes where the sign would start, index 3 stays 0xa5
// and the terminator lands at index 4. At size 6 the sign fits.
const SizeCase size_cases[] = {
    {CALL("hello"), 0, std::string(), 5},
    {CALL("hello"), 1, std::string("\0", 1), 5},
    {CALL("hello"), 5, std::string("hell\0", 5), 5},
    {CALL("hello"), 6, std::string("hello\0", 6), 5},
    {CALL("%d", -12345), 3, std::string("-1\0", 3), 6},
    {CALL("%8d", 5), 4, std::string("   \0", 4), 8},
    {CALL("%#x", 255), 2, std::string("0\0", 2), 4},
    {CALL("%#x", 255), 3, std::string("0x\0", 3), 4},
    {CALL("%ls", mixed), 5, std::string("ab\0\xa5\0", 5), 11},
    {CALL("%ls", mixed), 6, std::string("ab\xe2\x82\xac\0", 6), 11},
    {CALL("%ls", mixed), 12, std::string("ab\xe2\x82\xac\xf0\x9d\x84\x9e\xc3\xa9\0", 12), 11},
};

TEST(FormatExamples, BufferSizeAgainstStoredBytes) {
  for (const SizeCase& c : size_cases) {
    SCOPED_TRACE(std::string(c.label) + " size " + std::to_string(c.size));
    // The eight extra bytes belong to the string but are not announced to the formatter, so a
    // write just past `size` is caught without touching foreign memory.
    std::string buffer(c.size + 8, canary);
    EXPECT_EQ(c.call(buffer.data(), c.size), c.result);
    EXPECT_EQ(hex_dump(buffer.substr(0, c.size)), hex_dump(c.stored));
    EXPECT_EQ(buffer.substr(c.size), std::string(8, canary)) << "written past the buffer";
  }
}

// Conversions into a buffer large enough: the result is the output's length
// and the output is followed by the terminator.
struct OutputCase {
  const char* label;
  Call call;
  // The row that prints character 0 gives the length explicitly, since its one output byte is
  // itself a NUL.
  std::string output;
};

// Rows worth tracing: "%hhd" of 511 keeps the low byte 0xff and prints -1; "%.7ls" of `hello`
// stores six bytes, because the euro sign would end at byte nine and is not split; "a%5%b" ends at
// the unknown conversion, so the "b" is not printed either.
const OutputCase output_cases[] = {
    {CALL("%#x", 0), "0x0"},
    {CALL("%#.0x", 0), ""},
    {CALL("%#5x", 0), "  0x0"},
    {CALL("%#05x", 0), "0x000"},
    {CALL("%#08x", 255), "0x0000ff"},
    {CALL("%#X", 255), "0XFF"},
    {CALL("%#o", 8), "010"},
    {CALL("%#o", 0), "0"},
    {CALL("%#.0o", 0), "0"},
    {CALL("%#.3o", 8), "010"},
    {CALL("%.0d", 0), ""},
    {CALL("%5.0d", 0), "     "},
    {CALL("%.0hhu|%.0hhu", 0, 24), "|24"},
    {CALL("%05d", -42), "-0042"},
    {CALL("%08.3d", 7), "     007"},
    {CALL("%010.4d", -12), "     -0012"},
    {CALL("%-08d", 7), "7       "},
    {CALL("%+05d", 5), "+0005"},
    {CALL("% 05d", 5), " 0005"},
    {CALL("% +d", -5), "-5"},
    {CALL("%+ d", 5), "+5"},
    {CALL("%*d", -5, 42), "42   "},
    {CALL("%.*d", -3, 4), "4"},
    {CALL("%05.*d", -1, 42), "00042"},
    {CALL("%p", reinterpret_cast<void*>(0x8000)), "00008000"},
    {CALL("%#.4p", reinterpret_cast<void*>(0x8000)), "0x8000"},
    {CALL("%.2p", reinterpret_cast<void*>(0x8000)), "8000"},
    {CALL("%012p", reinterpret_cast<void*>(0x8000)), "000000008000"},
    {CALL("%+p", reinterpret_cast<void*>(5)), "00000005"},
    {CALL("%hd", 0x12348000), "-32768"},
    {CALL("%hu", 0x12348000), "32768"},
    {CALL("%hhd", 511), "-1"},
    {CALL("%hhu", 511), "255"},
    {CALL("%lu", -3), "4294967293"},
    {CALL("%lld", INT64_MIN), "-9223372036854775808"},
    {CALL("%llu", UINT64_MAX), "18446744073709551615"},
    {CALL("%llo", 1ull << 63), "1000000000000000000000"},
    {CALL("%d %lld %d", 1, 2ll, 3), "1 2 3"},
    {CALL("%c", 0), std::string("\0", 1)},
    {CALL("%.0c", 'B'), "B"},
    {CALL("%03c", 'A'), "  A"},
    {CALL("%hc", 0x1241), "A"},
    {CALL("%s", static_cast<const char*>(nullptr)), "(null)"},
    {CALL("%.5s", static_cast<const char*>(nullptr)), ""},
    {CALL("%.6s", static_cast<const char*>(nullptr)), "(null)"},
    {CALL("%8s", static_cast<const char*>(nullptr)), "  (null)"},
    {CALL("%3.2s", static_cast<const char*>(nullptr)), "   "},
    {CALL("%ls|%.3ls", static_cast<const char16_t*>(nullptr), static_cast<const char16_t*>(nullptr)),
     "(null)|"},
    {CALL("%lls|%hs", "abc", "abc"), "abc|abc"},
    {CALL("%.2ls", hello), "h"},
    {CALL("%.3ls", hello), "h\xc3\xa9"},
    {CALL("%.7ls|%.8ls", hello, hello), "h\xc3\xa9llo|h\xc3\xa9llo"},
    {CALL("%.9ls", hello), "h\xc3\xa9llo\xe2\x82\xac"},
    {CALL("%.13ls", hello), "h\xc3\xa9llo\xe2\x82\xac\xf0\x9d\x84\x9e"},
    {CALL("%ls", hello), "h\xc3\xa9llo\xe2\x82\xac\xf0\x9d\x84\x9ex"},
    {CALL("%ls", lone_high_mid), "a\xef\xbf\xbd" "b"},
    {CALL("%.4ls", lone_high_mid), "a"},
    {CALL("%.5ls", lone_high_mid), "a\xef\xbf\xbd" "b"},
    {CALL("%ls", lone_low_mid), "a\xef\xbf\xbd" "b"},
    {CALL("%ls", lone_high_end), "a\xef\xbf\xbd"},
    {CALL("%lc", 0), ""},
    {CALL("%lc", 0xd800), "\xef\xbf\xbd"},
    {CALL("%.1lc", 0x20ac), "\xe2\x82\xac"},
    {CALL("100%%"), "100%"},
    {CALL("a%5%b"), "a"},
    {CALL("abc%"), "abc"},
    {CALL("x%zd y", 1), "x"},
    {CALL("x%q y", 1), "x"},
    {CALL("%e", 1), ""},
    {CALL("%hhhd", 1), ""},
    {CALL("%lhd", 1), ""},
    {CALL("x%lld%n y", 1ll), "x1"},
    {CALL("%+u|% u|%+x", 5, 5, 5), "5|5|5"},
    {CALL("%#d|%#u", 1, 1), "1|1"},
    {CALL("%#i", 7), "7"},
    {CALL("%#s|%+s", "abc", "abc"), "abc|abc"},
};

TEST(FormatExamples, Conversions) {
  for (const OutputCase& c : output_cases) {
    SCOPED_TRACE(c.label);
    std::string buffer(64, canary);
    // The longest expected output is 22 digits, so no row here is cut.
    int result = c.call(buffer.data(), 56);
    EXPECT_EQ(result, static_cast<int>(c.output.size()));
    // Comparing one byte beyond the output checks the terminator; the result alone would not show
    // whether it was stored.
    EXPECT_EQ(hex_dump(buffer.substr(0, c.output.size() + 1)), hex_dump(c.output + '\0'));
  }
}

}  // namespace
