/*
 * Runs load_options_to_command_line on UTF-16 load options and checks the UTF-8 line, the reported
 * size, the pool request and the console text. The tables go through convert(), which builds a
 * fresh fake firmware and a guarded buffer, makes one call and copies the results out before both
 * end with the function. Null options and a failed allocation need their own set-up and call the
 * converter directly. console_threshold is a global that outlives a test, so whoever changes it
 * must put it back.
 */
#include <string>

#include "cmdline_fixture.h"

namespace {

using namespace std::string_literals;

// convert() swaps this marker for the real byte count, so it never reaches the converter as a
// size.
constexpr uint32_t whole = 0xffffffff;  // LoadOptionsSize: every unit given

struct load_case {
  const char* what;
  std::u16string units;
  uint32_t size_bytes;
  std::string line;
  uint32_t size;  // reported size
};

std::u16string u16(std::initializer_list<uint32_t> units) {
  std::u16string s;
  for (uint32_t u : units) s += static_cast<char16_t>(u);
  return s;
}

struct converted {
  std::string line;
  uint32_t size;
  std::string console;
  std::vector<UINTN> pool_sizes;
  uint32_t pool_type;
};

converted convert(const std::u16string& units, uint32_t size_bytes) {
  cmdline_firmware fw;
  if (size_bytes == whole) size_bytes = units.size() * 2;
  guarded_options options(units, size_bytes);
  EFI_LOADED_IMAGE_PROTOCOL image{};
  image.LoadOptions = options.data();
  image.LoadOptionsSize = size_bytes;
  // No row expects this size, so a converter that returns a line without storing one is noticed.
  uint32_t size = 0xdeadbeef;
  char* line = load_options_to_command_line(&image, &size);
  converted out{};
  EXPECT_NE(line, nullptr);
  // ASSERT_NE cannot be used in a function that returns a value, so a null line is recorded above
  // and left here with empty results.
  if (!line) return out;
  auto blocks = fw.pool_blocks();
  EXPECT_EQ(blocks.size(), 1u);
  if (blocks.size() == 1) out.pool_type = blocks[0].type;
  out.line = line;
  out.size = size;
  out.console = fw.console();
  out.pool_sizes = fw.pool_sizes;
  return out;
}

// Sizes count UTF-8 bytes plus the NUL: the euro sign is e2 82 ac, so 3 + 1 = 4. The size can
// exceed the visible line: 'A', 0xd800, 0 counts 1 byte for the letter, 3 for the lone surrogate
// and 1 for the NUL, giving 5, while the line reads "A". A high surrogate that is the very last
// unit is not counted, so 'a', 0xd800 gives 2.
TEST(LoadOptions, ConversionTable) {
  const load_case cases[] = {
      {"empty size", u"abc", 0, "", 1},
      {"size 1: no whole unit", u"abc", 1, "", 1},
      {"odd size: the half unit is not read", u"abc", 5, "ab", 3},
      {"no NUL inside the size", u"abc", whole, "abc", 4},
      {"NUL inside the size", u"abc\0"s, whole, "abc", 4},
      {"text after the NUL", u"abc\0def"s, whole, "abc", 4},
      {"line feed ends the line", u"ab\ncd", whole, "ab", 3},
      {"first unit NUL", u"\0abc"s, whole, "", 1},
      {"carriage return stays", u"a\rb", whole, "a\rb", 4},
      {"quotes and blanks stay", u"a=\"b c\" d", whole, "a=\"b c\" d", 10},
      {"U+007F", u16({0x7f}), whole, "\x7f", 2},
      {"U+0080", u16({0x80}), whole, "\xc2\x80", 3},
      {"e-acute", u16({0xe9}), whole, "\xc3\xa9", 3},
      {"U+00A0", u16({0xa0}), whole, "\xc2\xa0", 3},
      {"U+07FF", u16({0x7ff}), whole, "\xdf\xbf", 3},
      {"U+0800", u16({0x800}), whole, "\xe0\xa0\x80", 4},
      {"euro sign", u16({0x20ac}), whole, "\xe2\x82\xac", 4},
      {"U+FFFF", u16({0xffff}), whole, "\xef\xbf\xbf", 4},
      {"surrogate pair", u16({0xd83d, 0xde00}), whole, "\xf0\x9f\x98\x80", 5},
      {"highest pair", u16({0xdbff, 0xdfff}), whole, "\xf4\x8f\xbf\xbf", 5},
      {"lone high then A", u16({0xd800, 'A'}), whole, "\xef\xbf\xbd" "A", 5},
      {"high then U+E000", u16({0xd800, 0xe000}), whole, "\xef\xbf\xbd\xee\x80\x80", 7},
      {"lone low", u16({0xdc00}), whole, "\xef\xbf\xbd", 4},
      {"high, high, low", u16({0xd800, 0xd800, 0xdc00}), whole, "\xef\xbf\xbd\xf0\x90\x80\x80", 8},
      {"high surrogate as the last unit", u16({'a', 0xd800}), whole, "a", 2},
      {"pair cut by the size", u16({'a', 0xd800, 0xdc00}), 4, "a", 2},
      {"lone high ending the counted text", u16({'A', 0xd800, 0}), whole, "A", 5},
      {"lone high before a line feed", u16({'A', 0xd800, '\n'}), whole, "A", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    converted got = convert(c.units, c.size_bytes);
    EXPECT_EQ(got.line, c.line);
    EXPECT_EQ(got.size, c.size);
    EXPECT_EQ(got.console, "");
    ASSERT_EQ(got.pool_sizes.size(), 1u);
    EXPECT_EQ(got.pool_sizes[0], c.size);  // the buffer holds the counted length + 1
    EXPECT_EQ(got.pool_type, EfiLoaderData);
  }
}

// The null pointer decides, not the size of 64 beside it, and the caller still gets a one-byte
// block holding the NUL.
TEST(LoadOptions, NoLoadOptionsGiveTheEmptyLine) {
  cmdline_firmware fw;
  EFI_LOADED_IMAGE_PROTOCOL image{};
  image.LoadOptions = nullptr;
  image.LoadOptionsSize = 64;
  uint32_t size = 0;
  char* line = load_options_to_command_line(&image, &size);
  ASSERT_NE(line, nullptr);
  EXPECT_STREQ(line, "");
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(fw.pool_sizes, std::vector<UINTN>{1});
}

// A null result must leave the caller's size as it was; 1234 is there to make a store visible.
TEST(LoadOptions, FailedAllocationLeavesTheSizeAlone) {
  cmdline_firmware fw;
  fw.fail_always(fake::Service::AllocatePool, EFI_OUT_OF_RESOURCES);
  guarded_options options(u"quiet", 10);
  EFI_LOADED_IMAGE_PROTOCOL image{};
  image.LoadOptions = options.data();
  image.LoadOptionsSize = 10;
  uint32_t size = 1234;
  EXPECT_EQ(load_options_to_command_line(&image, &size), nullptr);
  EXPECT_EQ(size, 1234u);
  EXPECT_TRUE(fw.pool_blocks().empty());
}

struct long_case {
  const char* what;
  std::u16string units;
  std::string line;
  int reported;  // kept length in the message, -1: no message
};

std::u16string rep(char16_t c, size_t n) { return std::u16string(n, c); }
std::string reps(char c, size_t n) { return std::string(n, c); }

// A line may hold 1023 bytes and its NUL. Longer text is cut at the last blank or tab outside
// quotes within the limit, and with no such place the line becomes empty. In u"a b c " plus 1020
// letters the blanks are at 1, 3 and 5, so 5 bytes stay. The limit counts UTF-8 bytes, not units:
// 1021 letters, a blank and the 3-byte euro sign make 1025.
TEST(LoadOptions, LongLines) {
  const long_case cases[] = {
      {"1023 bytes stay whole", rep(u'a', 1023), reps('a', 1023), -1},
      {"1023 bytes and a NUL", rep(u'a', 1023) + u'\0' + rep(u'b', 10), reps('a', 1023), -1},
      {"1023 bytes, then a line feed", rep(u'a', 1023) + u"\nb", reps('a', 1023), -1},
      {"1023 bytes ending in a pair", rep(u'a', 1019) + u16({0xd83d, 0xde00}),
       reps('a', 1019) + "\xf0\x9f\x98\x80", -1},
      {"a, blank, 1022 letters", u"a " + rep(u'a', 1022), "a", 1},
      {"1000, blank, 30", rep(u'a', 1000) + u' ' + rep(u'b', 30), reps('a', 1000), 1000},
      {"blank inside quotes", u'"' + rep(u'a', 500) + u' ' + rep(u'b', 600), "", 0},
      {"quotes closed again", u"\"a b\" " + rep(u'c', 1100), "\"a b\"", 5},
      {"tab is a cut point", rep(u'a', 10) + u'\t' + rep(u'b', 1100), reps('a', 10), 10},
      {"U+00A0 is no cut point", rep(u'a', 10) + u16({0xa0}) + rep(u'b', 1100), "", 0},
      {"no blank at all", rep(u'a', 1024), "", 0},
      {"the blank that reaches 1024", rep(u'a', 1023) + u' ', reps('a', 1023), 1023},
      {"several blanks: the last counts", u"a b c " + rep(u'd', 1020), "a b c", 5},
      {"blanks after 1024 are not seen", u"a " + rep(u'b', 1030) + u" c", "a", 1},
      {"multi-byte unit crossing 1024", rep(u'a', 1021) + u' ' + u16({0x20ac}),
       reps('a', 1021), 1021},
      {"pair crossing 1024", u"x " + rep(u'a', 1020) + u16({0xd83d, 0xde00}), "x", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    converted got = convert(c.units, whole);
    EXPECT_EQ(got.line, c.line);
    EXPECT_EQ(got.size, c.line.size() + 1);
    if (c.reported < 0) {
      EXPECT_EQ(got.console, "");
    } else {
      EXPECT_EQ(got.console, "EFI stub: ERROR: Command line is too long: truncated to " +
                                 std::to_string(c.reported) + " bytes\r\n");
    }
  }
}

TEST(LoadOptions, TooLongMessageObeysTheThreshold) {
  // No fixture resets the global here. convert() uses only non-fatal checks, so the line that
  // restores it is reached.
  int32_t saved = console_threshold;
  console_threshold = 3;  // errors are level 3: not shown
  converted got = convert(rep(u'a', 2000), whole);
  console_threshold = saved;
  EXPECT_EQ(got.line, "");
  EXPECT_EQ(got.console, "");
}

}  // namespace
