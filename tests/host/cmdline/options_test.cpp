/*
 * Checks the boot option parser from the whole line down to its helpers. parse_boot_options leaves
 * its results in globals, so the tests take them as one option_state and compare the whole, which
 * also catches an option that changed when it should not. The Options fixture puts the load-time
 * values back around each test, and the table does so again for each row. One test joins the load
 * options converter to the parser; the splitter, blank and comma-list tests work on plain buffers
 * and need no firmware.
 */
#include <cstring>
#include <string>
#include <vector>

#include "cmdline_fixture.h"

namespace {

// Rows below fill this by position: a field inserted in the middle shifts their values, and
// read_options() must list the globals in the same order.
struct option_state {
  uint8_t nokaslr, efi_cleared, noinitrd, nochunk, novamap, pci_dma;
  int32_t threshold;
  bool operator==(const option_state&) const = default;
};

// The unary plus turns a uint8_t into an int; without it the stream would write the flag as a
// character.
std::ostream& operator<<(std::ostream& os, const option_state& s) {
  return os << "{nokaslr " << +s.nokaslr << ", efi_cleared " << +s.efi_cleared << ", noinitrd "
            << +s.noinitrd << ", nochunk " << +s.nochunk << ", novamap " << +s.novamap
            << ", pci_dma " << +s.pci_dma << ", threshold " << s.threshold << "}";
}

option_state read_options() {
  return {opt_nokaslr, opt_efi_cleared, opt_noinitrd, opt_nochunk,
          skip_virtual_map, opt_disable_early_pci_dma, console_threshold};
}

void set_options(const option_state& s) {
  opt_nokaslr = s.nokaslr;
  opt_efi_cleared = s.efi_cleared;
  opt_noinitrd = s.noinitrd;
  opt_nochunk = s.nochunk;
  skip_virtual_map = s.novamap;
  opt_disable_early_pci_dma = s.pci_dma;
  console_threshold = s.threshold;
}

// The values the image is loaded with.
constexpr option_state at_load = {1, 0, 0, 0, 0, 0, 7};

class Options : public ::testing::Test {
 protected:
  void SetUp() override { set_options(at_load); }
  void TearDown() override { set_options(at_load); }
};

TEST_F(Options, LoadTimeValues) { EXPECT_EQ(read_options(), at_load); }

struct option_case {
  const char* line;
  option_state want;
};

// Words act from left to right: "quiet efi=debug" ends with threshold 10, "efi=debug quiet" with
// 4. Each efi= starts nochunk and novamap anew, so "efi=novamap efi=nochunk" keeps only nochunk.
// Inside one list the no_ form of the PCI word wins in either order, while a choice made by an
// earlier efi= holds until a later one revokes it. A bare -- ends the parsing, but "--=x" is an
// ordinary argument with a value.
TEST_F(Options, Table) {
  //                                     nokaslr cleared noinitrd nochunk novamap pci thr
  const option_case cases[] = {
      {"", at_load},
      {"   \t ", at_load},
      {"quiet", {1, 0, 0, 0, 0, 0, 4}},
      {"  quiet  ", {1, 0, 0, 0, 0, 0, 4}},
      {"\"quiet\"", {1, 0, 0, 0, 0, 0, 4}},
      {"QUIET", at_load},
      {"quiet=0", {1, 0, 0, 0, 0, 0, 4}},
      {"quietly", at_load},
      {"noinitrd", {1, 0, 1, 0, 0, 0, 7}},
      {"noinitrd=0", {1, 0, 1, 0, 0, 0, 7}},
      {"nokaslr", at_load},
      {"efi=novamap", {1, 0, 0, 0, 1, 0, 7}},
      {"efi=nochunk", {1, 0, 0, 1, 0, 0, 7}},
      {"efi=novamap,nochunk", {1, 0, 0, 1, 1, 0, 7}},
      {"efi=novamap efi=nochunk", {1, 0, 0, 1, 0, 0, 7}},
      {"efi=novamapx", at_load},
      {"efi=novamap,,debug", {1, 0, 0, 0, 1, 0, 10}},
      {"efi=\"novamap, debug\"", {1, 0, 0, 0, 1, 0, 7}},
      {"efi=NOVAMAP", at_load},
      {"efi", at_load},
      {"efi=", at_load},
      {"efi=debug", {1, 0, 0, 0, 0, 0, 10}},
      {"quiet efi=debug", {1, 0, 0, 0, 0, 0, 10}},
      {"efi=debug quiet", {1, 0, 0, 0, 0, 0, 4}},
      {"efi=disable_early_pci_dma", {1, 0, 0, 0, 0, 1, 7}},
      {"efi=disable_early_pci_dma,no_disable_early_pci_dma", {1, 0, 0, 0, 0, 0, 7}},
      {"efi=no_disable_early_pci_dma,disable_early_pci_dma", {1, 0, 0, 0, 0, 0, 7}},
      {"efi=disable_early_pci_dma efi=debug", {1, 0, 0, 0, 0, 1, 10}},
      {"efi=disable_early_pci_dma efi=no_disable_early_pci_dma", {1, 0, 0, 0, 0, 0, 7}},
      {"a -- quiet", at_load},
      {"-- quiet", at_load},
      {"--=x quiet", {1, 0, 0, 0, 0, 0, 4}},
      {"quiet -- noinitrd", {1, 0, 0, 0, 0, 0, 4}},
      {"video=efifb:list quiet", {1, 0, 0, 0, 0, 0, 4}},
      {"video=efifb video=vesafb:x video noinitrd", {1, 0, 1, 0, 0, 0, 7}},
      {"root=/dev/sda1 console=ttyS0,115200 quiet", {1, 0, 0, 0, 0, 0, 4}},
      {"x=\"a quiet b\"", at_load},            // the word is inside a value
      {"\"efi=novamap\"", {1, 0, 0, 0, 1, 0, 7}},
      {"quiet\xc2\xa0noinitrd", {1, 0, 1, 0, 0, 0, 7}},  // 0xa0 splits even inside UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("line: ") + c.line);
    // A new fake for each row keeps the pool sizes and the FreePool count to this one call.
    cmdline_firmware fw;
    set_options(at_load);
    std::string before = c.line;
    EXPECT_EQ(parse_boot_options(c.line), EFI_SUCCESS);
    EXPECT_EQ(read_options(), c.want);
    EXPECT_EQ(before, c.line);  // the line itself is never cut up
    // The private copy: length + 1 bytes, freed before returning.
    EXPECT_EQ(fw.pool_sizes, std::vector<UINTN>{std::strlen(c.line) + 1});
    EXPECT_TRUE(fw.pool_blocks().empty());
    EXPECT_EQ(fw.calls(fake::Service::FreePool), 1u);
  }
}

TEST_F(Options, EfiSetsNochunkAndNovamapAnewButNotTheOthers) {
  cmdline_firmware fw;
  // Each field differs from its load-time value, so a reset can be told from an option left alone.
  set_options({0, 1, 1, 1, 1, 1, 4});
  EXPECT_EQ(parse_boot_options("efi=x"), EFI_SUCCESS);
  // efi= clears nochunk, novamap and the cleared flag; noinitrd, the PCI
  // choice and the threshold stay as they were.
  EXPECT_EQ(read_options(), (option_state{0, 0, 1, 0, 0, 1, 4}));
  EXPECT_EQ(efi_option_flag_clear(), 1);
  opt_efi_cleared = 1;
  EXPECT_EQ(efi_option_flag_clear(), 0);
}

// Null differs from the empty line, which still requests one byte for its copy, as the table
// shows.
TEST_F(Options, NullLineParsesNothingAndAllocatesNothing) {
  cmdline_firmware fw;
  EXPECT_EQ(parse_boot_options(nullptr), EFI_SUCCESS);
  EXPECT_TRUE(fw.pool_sizes.empty());
  EXPECT_EQ(read_options(), at_load);
}

// The copy is made before a word is looked at, so a failed request returns its status with no
// option half applied.
TEST_F(Options, FailedCopyChangesNothing) {
  cmdline_firmware fw;
  fw.fail_always(fake::Service::AllocatePool, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(parse_boot_options("quiet noinitrd efi=novamap"), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(read_options(), at_load);
  EXPECT_TRUE(fw.pool_blocks().empty());
}

TEST_F(Options, OnlyTheFirst1023BytesAreParsed) {
  cmdline_firmware fw;
  // "noinitrd" starts at byte 1014 and fits; "quiet" starts at byte 1023.
  std::string line = std::string(1013, 'a') + " noinitrd " + "quiet";
  ASSERT_EQ(line.find("quiet"), 1023u);
  EXPECT_EQ(parse_boot_options(line.c_str()), EFI_SUCCESS);
  EXPECT_EQ(read_options(), (option_state{1, 0, 1, 0, 0, 0, 7}));
  // The line has 1028 bytes; 1023 are copied and the NUL makes 1024.
  EXPECT_EQ(fw.pool_sizes, std::vector<UINTN>{1024});
  // A word cut by the limit is read as far as it goes.
  set_options(at_load);
  // 1018 letters and the blank fill 1019 bytes, which leaves 4 of the 1023 for the word.
  std::string cut = std::string(1018, 'a') + " quiet";  // "quie" is what remains
  EXPECT_EQ(parse_boot_options(cut.c_str()), EFI_SUCCESS);
  EXPECT_EQ(read_options(), at_load);
}

TEST_F(Options, ConvertedLoadOptionsAreParsed) {
  cmdline_firmware fw;
  std::u16string units = u"root=/dev/vda \"efi=novamap,debug\" noinitrd";
  guarded_options options(units, units.size() * 2);
  EFI_LOADED_IMAGE_PROTOCOL image{};
  image.LoadOptions = options.data();
  image.LoadOptionsSize = units.size() * 2;
  uint32_t size = 0;
  char* line = load_options_to_command_line(&image, &size);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(parse_boot_options(line), EFI_SUCCESS);
  EXPECT_EQ(read_options(), (option_state{1, 0, 1, 0, 1, 0, 10}));
  EXPECT_STREQ(line, "root=/dev/vda \"efi=novamap,debug\" noinitrd");
  EXPECT_EQ(fw.pool_blocks().size(), 1u);  // only the command line stays
}

// ---- argument splitting ----------------------------------------------------

struct argument {
  std::string name;
  // Tells "x" from "x=", whose values are both empty. The defaults let a table row give only a
  // name.
  bool has_value = false;
  std::string value = "";
  bool operator==(const argument&) const = default;
};

std::ostream& operator<<(std::ostream& os, const argument& a) {
  os << '[' << a.name << ']';
  if (a.has_value) os << "=[" << a.value << ']';
  return os;
}

// Walks a line the way a parser would. The splitter works in place on a char buffer and hands out
// pointers into it, so it gets a writable copy with its own NUL, and the pieces are copied out
// before the buffer goes away.
std::vector<argument> split_all(const std::string& line) {
  std::vector<char> buffer(line.begin(), line.end());
  buffer.push_back('\0');
  std::vector<argument> out;
  char* cursor = skip_whitespace(buffer.data());
  while (*cursor) {
    char* name;
    // A junk pointer rather than null: a splitter that leaves value unset for an argument without
    // one fails the comparison or faults.
    char* value = reinterpret_cast<char*>(1);
    char* next = split_next_argument(cursor, &name, &value);
    EXPECT_GT(next, cursor);
    out.push_back({name, value != nullptr, value ? value : ""});
    cursor = next;
  }
  return out;
}

struct split_case {
  const char* line;
  std::vector<argument> args;
};

// Quotes are dropped only around a whole argument or a whole value; those in the middle stay, as
// in a"b c"d. In "x=y"=z the opening quote goes, the first '=' gives the name x, and the value
// keeps y"=z because its last byte is no quote.
TEST(SplitNextArgument, Table) {
  const split_case cases[] = {
      {"a=\"b c\" d", {{"a", true, "b c"}, {"d", false, ""}}},
      {"\"a b\" c", {{"a b", false, ""}, {"c", false, ""}}},
      {"a\"b c\"d", {{"a\"b c\"d", false, ""}}},
      {"k=v\"x\"", {{"k", true, "v\"x\""}}},
      {"x=", {{"x", true, ""}}},
      {"x", {{"x", false, ""}}},
      {"a=b=c", {{"a", true, "b=c"}}},
      {"\"a=b\"", {{"a", true, "b"}}},
      // The value's quote closes the argument's: the blank ends it.
      {"\"a=\"b c\"\" d", {{"a", true, "b"}, {"c\"\""}, {"d"}}},
      {"a=\"b", {{"a", true, "b"}}},              // unterminated: runs to the end
      {"\"a b c", {{"a b c", false, ""}}},
      {"a=\"b c d", {{"a", true, "b c d"}}},
      {"\"\"", {{"", false, ""}}},
      {"=v", {{"", true, "v"}}},
      {"\"x=y\"=z", {{"x", true, "y\"=z"}}},      // the first '=' separates, quotes or not
      {"a\tb\nc\vd\fe\rf", {{"a"}, {"b"}, {"c"}, {"d"}, {"e"}, {"f"}}},
      {"a   b", {{"a"}, {"b"}}},
      {"a \xa0 b", {{"a"}, {"b"}}},
      {"\xc2\xa0x", {{"\xc2"}, {"x"}}},
      {"a=\" \"", {{"a", true, " "}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("line: ") + c.line);
    EXPECT_EQ(split_all(c.line), c.args);
  }
}

TEST(SplitNextArgument, LoneOpeningQuoteAtTheEnd) {
  // The argument after the quote is empty: nothing outside it is written,
  // the quote included, and the cursor ends on the NUL.
  char buffer[] = {'a', ' ', '"', '\0', 'Z'};
  char* name;
  char* value;
  char* next = split_next_argument(buffer, &name, &value);
  ASSERT_EQ(next, buffer + 2);
  next = split_next_argument(next, &name, &value);
  EXPECT_EQ(next, buffer + 3);
  EXPECT_EQ(name, buffer + 3);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(buffer[2], '"');
  EXPECT_EQ(buffer[4], 'Z');
}

// The opening quote is the last byte, so the value is empty but present: it points at an empty
// string instead of being null. The 'Z' behind the NUL shows a write past the end.
TEST(SplitNextArgument, EmptyQuotedValueAtTheEnd) {
  char buffer[] = {'a', '=', '"', '\0', 'Z'};
  char* name;
  char* value;
  char* next = split_next_argument(buffer, &name, &value);
  EXPECT_EQ(next, buffer + 3);
  EXPECT_STREQ(name, "a");
  ASSERT_NE(value, nullptr);
  EXPECT_STREQ(value, "");
  EXPECT_EQ(buffer[4], 'Z');
}

TEST(SkipWhitespace, StopsAtTheFirstOtherByte) {
  const char text[] = " \t\n\v\f\r\xa0x";
  // Six ASCII blanks and the byte 0xa0 are skipped, which makes 7.
  EXPECT_EQ(skip_whitespace(text), text + 7);
  const char blanks[] = "  ";
  EXPECT_EQ(skip_whitespace(blanks), blanks + 2);  // on the NUL
  const char none[] = "\x1f";                      // a control byte, not a blank
  EXPECT_EQ(skip_whitespace(none), none);
}

// ---- comma lists -------------------------------------------------------------

struct list_case {
  const char* list;
  const char* word;
  int want;
};

// An item has to equal the word from comma to comma: case and blanks count, and an empty item is
// passed over. That keeps disable_early_pci_dma from being found inside no_disable_early_pci_dma.
TEST(ListHasWord, Table) {
  const list_case cases[] = {
      {"novamap", "novamap", 1},
      {"novamap,debug", "debug", 1},
      {"novamap,debug", "novamap", 1},
      {"novamap,,debug", "debug", 1},
      {",novamap", "novamap", 1},
      {"novamap,", "novamap", 1},
      {"novamapx", "novamap", 0},
      {"xnovamap", "novamap", 0},
      {"nova", "novamap", 0},
      {"novamap, debug", "debug", 0},
      {"novamap ,debug", "novamap", 0},
      {"NOVAMAP", "novamap", 0},
      {"", "novamap", 0},
      {",,,", "novamap", 0},
      {"no_disable_early_pci_dma", "disable_early_pci_dma", 0},
      {"disable_early_pci_dma", "no_disable_early_pci_dma", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(list_has_word(c.list, c.word), c.want) << '"' << c.list << "\" / " << c.word;
}

}  // namespace
