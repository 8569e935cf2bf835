// The command line: load options of any length and content through the
// UTF-16 conversion, the line through the option parser, and the same bytes
// through the number and list parsers it is built on.
//
// Input: a flags byte (bit 0: the option parser gets the raw bytes instead
// of the converted line), a capacity byte for the integer list, then the
// load options as the firmware hands them (little-endian UTF-16, any byte
// count, odd ones included) in an exact heap block.
//
// The options the parser sets must be those of a plain reading of the
// words, written here from the rules alone (quotes, '=', "--", the "efi"
// list, "video=efifb:"), with every option global compared.
#include <string.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_common.h"
#include "tests/host/support/road_globals.h"
#include "uefi/cmdline.h"
#include "uefi/console/console.h"
#include "uefi/graphics.h"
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

// The options a line asks for, by the rules.
struct Options {
  uint8_t nokaslr = 1, noinitrd = 0, nochunk = 0, novamap = 0, efi_cleared = 0, pci_dma = 0;
  int32_t threshold = 7;
  std::vector<std::string> video;  // each text after "efifb:", in order
};

bool blank(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return u == ' ' || (u >= 0x09 && u <= 0x0d) || u == 0xa0;
}

bool listed(const std::string& list, const std::string& word) {
  size_t from = 0;
  for (;;) {
    const size_t comma = list.find(',', from);
    if (list.substr(from, comma - from) == word) return true;
    if (comma == std::string::npos) return false;
    from = comma + 1;
  }
}

Options plain_reading(const char* line) {
  Options o;
  const std::string text(line, strnlen(line, COMMAND_LINE_MAX));
  size_t i = 0;
  while (i < text.size() && blank(text[i])) ++i;
  while (i < text.size()) {
    // One argument: up to a blank outside double quotes; a leading quote
    // opens them and is not part of it.
    const bool opened = text[i] == '"';
    const size_t start = opened ? i + 1 : i;
    bool inside = opened;
    size_t end = start;
    for (; end < text.size() && (inside || !blank(text[end])); ++end)
      if (text[end] == '"') inside = !inside;
    std::string arg = text.substr(start, end - start);
    i = end;
    while (i < text.size() && blank(text[i])) ++i;

    const size_t eq = arg.find('=');
    std::string name = eq == std::string::npos ? arg : arg.substr(0, eq);
    std::optional<std::string> value;
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
      // A value in quotes loses the opening one, and the closing one when
      // the argument ends with it; so does a quoted argument.
      if (!value->empty() && (*value)[0] == '"') {
        value->erase(0, 1);
        if (!value->empty() && value->back() == '"') value->pop_back();
      } else if (opened && !value->empty() && value->back() == '"') {
        value->pop_back();
      }
    } else if (opened && !name.empty() && name.back() == '"') {
      name.pop_back();
    }

    if (name == "--" && !value) break;
    if (name == "nokaslr") o.nokaslr = 1;
    if (name == "quiet") o.threshold = 4;
    if (name == "noinitrd") o.noinitrd = 1;
    if (name == "efi" && value) {
      o.nochunk = listed(*value, "nochunk");
      o.novamap = listed(*value, "novamap");
      o.efi_cleared = 0;
      if (listed(*value, "disable_early_pci_dma")) o.pci_dma = 1;
      if (listed(*value, "no_disable_early_pci_dma")) o.pci_dma = 0;
      if (listed(*value, "debug")) o.threshold = 10;
    }
    if (name == "video" && value && value->rfind("efifb:", 0) == 0) o.video.push_back(value->substr(6));
  }
  return o;
}

void compare_options(const Options& want) {
  const video_request_record got_video = video_request;
  memset(&video_request, 0, sizeof video_request);
  for (const std::string& text : want.video) parse_video_request(text.c_str());
  if (opt_nokaslr != want.nokaslr) fuzz::fail(NAME, "nokaslr differs from the words");
  if (opt_noinitrd != want.noinitrd) fuzz::fail(NAME, "noinitrd differs from the words");
  if (opt_nochunk != want.nochunk) fuzz::fail(NAME, "efi=nochunk differs from the words");
  if (skip_virtual_map != want.novamap) fuzz::fail(NAME, "efi=novamap differs from the words");
  if (opt_efi_cleared != want.efi_cleared) fuzz::fail(NAME, "the efi flag differs from the words");
  if (opt_disable_early_pci_dma != want.pci_dma)
    fuzz::fail(NAME, "efi=disable_early_pci_dma differs from the words");
  if (console_threshold != want.threshold) fuzz::fail(NAME, "the console threshold differs from the words");
  const video_request_record& v = video_request;
  if (got_video.kind != v.kind || got_video.mode_or_width != v.mode_or_width ||
      got_video.height != v.height || got_video.pixel_format != v.pixel_format ||
      got_video.depth != v.depth)
    fuzz::fail(NAME, "the video request is not that of the line's video=efifb: values");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Reader in{data, size};
  const uint8_t flags = in.u8();
  const uint32_t capacity = in.u8() % 40;
  size_t option_bytes = 0;
  const uint8_t* options = in.rest(&option_bytes);

  reset_road_globals();
  // Not among the globals the road tests reset: a request must not carry
  // over from the previous input.
  memset(&video_request, 0, sizeof video_request);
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
  compare_options(plain_reading(before.c_str()));

  parse_numbers(raw.c_str(), capacity);
  fuzz::check_books(NAME, fw);
  return 0;
}
