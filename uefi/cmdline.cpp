#include "uefi/cmdline.h"

#include "lib/cstring.h"
#include "lib/ctype.h"
#include "uefi/console/console.h"
#include "uefi/console/format.h"

#define FIXED_DATA(name) __attribute__((section(".data.fixed." #name)))

FIXED_DATA(opt_nokaslr) uint8_t opt_nokaslr = 1;
FIXED_DATA(opt_efi_cleared) uint8_t opt_efi_cleared = 0;
FIXED_DATA(opt_noinitrd) uint8_t opt_noinitrd = 0;
FIXED_DATA(opt_nochunk) uint8_t opt_nochunk = 0;
FIXED_DATA(skip_virtual_map) uint8_t skip_virtual_map = 0;
FIXED_DATA(opt_disable_early_pci_dma) uint8_t opt_disable_early_pci_dma = 0;

namespace {

constexpr uint32_t TOO_LONG = COMMAND_LINE_MAX + 1;

bool is_high_surrogate(uint32_t u) { return u >= 0xd800 && u < 0xdc00; }
bool is_low_surrogate(uint32_t u) { return u >= 0xdc00 && u < 0xe000; }

// The UTF-8 length of the command line held in the first unit_count units,
// cut as the line-length rule says. Reads no unit at or past unit_count.
uint32_t measure_load_options(const char16_t* units, uint32_t unit_count) {
  uint32_t length = 0;
  uint32_t cut = 0;
  bool quoted = false;
  uint32_t k = 0;
  while (k < unit_count) {
    uint32_t u = units[k++];
    if (u <= 0x7f) {
      if (u == 0 || u == '\n') break;
      if (u == '"')
        quoted = !quoted;
      else if (!quoted && is_blank(static_cast<char>(u)))
        cut = length;
      length += 1;
    } else if (u <= 0x7ff) {
      length += 2;
    } else if (is_high_surrogate(u)) {
      if (k == unit_count) break;  // nothing can pair with it
      if (is_low_surrogate(units[k])) {
        ++k;
        length += 4;
      } else {
        length += 3;  // written as U+FFFD
      }
    } else {
      length += 3;  // a lone low surrogate too
    }
    if (length >= TOO_LONG) {
      stub_print("\x01" "3ERROR: Command line is too long: truncated to %d bytes\n",
                 static_cast<int>(cut));
      return cut;
    }
  }
  return length;
}

bool is_word(const char* name, const char* word) { return strcmp(name, word) == 0; }

void apply_efi_list(const char* list) {
  opt_nochunk = list_has_word(list, "nochunk");
  skip_virtual_map = list_has_word(list, "novamap");
  opt_efi_cleared = 0;
  if (list_has_word(list, "disable_early_pci_dma")) opt_disable_early_pci_dma = 1;
  if (list_has_word(list, "no_disable_early_pci_dma")) opt_disable_early_pci_dma = 0;
  if (list_has_word(list, "debug")) console_threshold = 10;
}

}  // namespace

char* load_options_to_command_line(const EFI_LOADED_IMAGE_PROTOCOL* image, uint32_t* size) {
  const char16_t* units = static_cast<const char16_t*>(image->LoadOptions);
  uint32_t unit_count = image->LoadOptionsSize / 2;
  uint32_t length = units && unit_count ? measure_load_options(units, unit_count) : 0;

  void* buffer = nullptr;
  if (system_table->BootServices->AllocatePool(EfiLoaderData, length + 1, &buffer) != EFI_SUCCESS)
    return nullptr;
  char* line = static_cast<char*>(buffer);
  // The precision is the measured length, so the conversion stops within
  // the units measured above; it leaves out an unpaired high surrogate that
  // ends them, and the size below still counts it.
  format_to_buffer(line, length + 1, "%.*ls", static_cast<int>(length), units);
  *size = length + 1;
  return line;
}

EFI_STATUS parse_boot_options(const char* command_line) {
  if (!command_line) return EFI_SUCCESS;
  uint32_t n = strnlen(command_line, COMMAND_LINE_MAX);
  void* buffer = nullptr;
  EFI_STATUS status = system_table->BootServices->AllocatePool(EfiLoaderData, n + 1, &buffer);
  if (status != EFI_SUCCESS) return status;
  // Splitting writes NULs into the text and drops quotes; the line itself
  // must reach the kernel proper as it is.
  char* copy = static_cast<char*>(buffer);
  memcpy(copy, command_line, n);
  copy[n] = '\0';

  char* cursor = skip_whitespace(copy);
  while (*cursor != '\0') {
    char* name;
    char* value;
    cursor = split_next_argument(cursor, &name, &value);
    if (is_word(name, "--")) {
      if (!value) break;
    } else if (is_word(name, "nokaslr")) {
      opt_nokaslr = 1;
    } else if (is_word(name, "quiet")) {
      console_threshold = 4;
    } else if (is_word(name, "noinitrd")) {
      opt_noinitrd = 1;
    } else if (is_word(name, "efi")) {
      if (value) apply_efi_list(value);
    } else if (is_word(name, "video")) {
      static constexpr char prefix[] = "efifb:";
      if (value && strncmp(value, prefix, strlen(prefix)) == 0)
        parse_video_request(value + strlen(prefix));
    }
  }
  system_table->BootServices->FreePool(copy);
  return EFI_SUCCESS;
}

char* split_next_argument(char* cursor, char** name, char** value) {
  char* arg = cursor;
  bool quoted = *arg == '"';
  if (quoted) ++arg;
  bool in_quotes = quoted;
  char* separator = nullptr;
  uint32_t n = 0;
  for (; arg[n] != '\0'; ++n) {
    char c = arg[n];
    if (!in_quotes && is_blank(c)) break;
    if (c == '=' && !separator) separator = &arg[n];
    if (c == '"') in_quotes = !in_quotes;
  }
  // arg[0 .. n-1] is the argument; "its last byte" exists only when n > 0,
  // so an empty one after a lone opening quote leaves that quote alone.
  *name = arg;
  *value = nullptr;
  if (separator) {
    *separator = '\0';
    *value = separator + 1;
    if (**value == '"') {
      ++*value;
      if (n > 0 && arg[n - 1] == '"') arg[n - 1] = '\0';
    }
  }
  if (quoted && n > 0 && arg[n - 1] == '"') arg[n - 1] = '\0';
  if (arg[n] == '\0') return &arg[n];
  arg[n] = '\0';
  return skip_whitespace(&arg[n + 1]);
}

int list_has_word(const char* list, const char* word) {
  uint32_t n = strlen(word);
  const char* p = list;
  while (*p != '\0') {
    if (strncmp(p, word, n) == 0 && (p[n] == ',' || p[n] == '\0')) return 1;
    while (*p != '\0' && *p != ',') ++p;
    if (*p == ',') ++p;
  }
  return 0;
}

char* skip_whitespace(char* text) {
  while (is_blank(*text)) ++text;
  return text;
}

const char* skip_whitespace(const char* text) { return skip_whitespace(const_cast<char*>(text)); }

int efi_option_flag_clear() { return opt_efi_cleared ^ 1; }
