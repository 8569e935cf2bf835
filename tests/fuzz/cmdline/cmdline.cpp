// The command line: load options of any length and content through the
// UTF-16 conversion, the line through the option parser, and the same bytes
// through the number and list parsers it is built on.
//
// Input: a flags byte (bit 0: the option parser gets the raw bytes instead
// of the converted line), a capacity byte for the integer list, then the
// load options as the firmware hands them (little-endian UTF-16, any byte
// count, odd ones included) in an exact heap block.
#include <string.h>

#include <memory>
#include <vector>

#include "tests/fuzz/fuzz_common.h"
#include "tests/host/support/road_globals.h"
#include "uefi/cmdline.h"
#include "uefi/numparse.h"

namespace {

constexpr const char* NAME = "cmdline";

// Well-formed UTF-8 of at most 4-byte sequences: what a conversion from
// UTF-16 (unpaired surrogates as U+FFFD) can give.
bool valid_utf8(const uint8_t* s, size_t n) {
  for (size_t i = 0; i < n;) {
    const uint8_t c = s[i];
    const size_t k = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (k == 0 || i + k > n) return false;
    for (size_t j = 1; j < k; ++j)
      if ((s[i + j] & 0xc0) != 0x80) return false;
    i += k;
  }
  return true;
}

void parse_numbers(const char* text, uint32_t capacity) {
  const char* end = nullptr;
  const size_t n = strlen(text);
  parse_unsigned_number(text, &end, 0);
  if (end < text || end > text + n) fuzz::fail(NAME, "number end outside the text");
  parse_signed_number(text, &end, 16);
  if (end < text || end > text + n) fuzz::fail(NAME, "signed number end outside the text");
  parse_size_suffix(text, &end);
  if (end < text || end > text + n) fuzz::fail(NAME, "size end outside the text");
  // Exactly capacity slots: the parser may use values[0 .. capacity-1] only.
  std::unique_ptr<int32_t[]> values(new int32_t[capacity ? capacity : 1]);
  const char* stop = parse_int_list(text, capacity, values.get());
  if (stop < text || stop > text + n) fuzz::fail(NAME, "list end outside the text");
  const int is_listed = list_has_word(text, "debug");
  if (is_listed != 0 && is_listed != 1) fuzz::fail(NAME, "list_has_word is not 0 or 1");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Reader in{data, size};
  const uint8_t flags = in.u8();
  const uint32_t capacity = in.u8() % 40;
  size_t option_bytes = 0;
  const uint8_t* options = in.rest(&option_bytes);

  reset_road_globals();
  fake::Options o;
  o.ram_bytes = 1u << 20;
  fake::FakeFirmware fw(o);
  std::unique_ptr<uint8_t[]> block(new uint8_t[option_bytes ? option_bytes : 1]);
  memcpy(block.get(), options, option_bytes);
  fw.loaded_image().LoadOptions = option_bytes ? block.get() : nullptr;
  fw.loaded_image().LoadOptionsSize = static_cast<uint32_t>(option_bytes);

  uint32_t line_size = 0;
  char* line = load_options_to_command_line(&fw.loaded_image(), &line_size);
  if (line == nullptr) fuzz::fail(NAME, "no command line without a pool failure");
  if (line_size == 0 || line_size > COMMAND_LINE_MAX + 1) fuzz::fail(NAME, "line size out of range");
  const std::vector<fake::PoolBlock> blocks = fw.pool_blocks();
  if (blocks.size() != 1 || blocks[0].address != line || blocks[0].size != line_size)
    fuzz::fail(NAME, "the line is not one pool block of its reported size");
  const size_t length = strnlen(line, line_size);
  if (length == line_size) fuzz::fail(NAME, "the line is not terminated inside its size");
  if (!valid_utf8(reinterpret_cast<const uint8_t*>(line), length))
    fuzz::fail(NAME, "the line is not well-formed UTF-8");

  std::string raw(reinterpret_cast<const char*>(options), strnlen(reinterpret_cast<const char*>(options), option_bytes));
  const char* parsed = (flags & 1) ? raw.c_str() : line;
  const std::string before(parsed);
  if (parse_boot_options(parsed) != EFI_SUCCESS) fuzz::fail(NAME, "option parser failed");
  if (before != parsed) fuzz::fail(NAME, "the option parser changed the line");
  if (fw.pool_blocks().size() != 1) fuzz::fail(NAME, "the parser's private copy stayed allocated");

  parse_numbers(raw.c_str(), capacity);
  fuzz::check_books(NAME, fw);
  return 0;
}
