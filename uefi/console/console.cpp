// The stub's console output and key wait. Messages are short and few, so
// everything works on small stack buffers and talks to the firmware console
// directly; nothing is kept between calls but the threshold.
#include "uefi/console/console.h"

#include <stdarg.h>

#include "uefi/console/format.h"

// The option parser lowers or raises it; its place in .data is fixed.
__attribute__((section(".data.fixed.console_threshold"))) int32_t console_threshold = 7;

namespace {

constexpr uint32_t message_bytes = 256;
// A character adds at most two units (CR LF, or a surrogate pair), so a
// chunk sent once it holds more than 125 units never exceeds 127 plus its
// terminating zero.
constexpr uint32_t chunk_units = 130;
constexpr uint32_t chunk_flush_above = 125;

// Decodes one shortest-form UTF-8 sequence of k bytes (lead byte included)
// at text into *code_point. Stops at the first byte that is not a
// continuation byte, so it never reads past a terminating NUL.
bool decode_sequence(const uint8_t* text, uint32_t k, uint32_t* code_point) {
  uint32_t cp = text[0] & (0x7fu >> k);
  for (uint32_t i = 1; i < k; ++i) {
    if ((text[i] & 0xc0u) != 0x80u) return false;
    cp = (cp << 6) | (text[i] & 0x3fu);
  }
  constexpr uint32_t smallest[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < smallest[k] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
  *code_point = cp;
  return true;
}

uint32_t leading_ones(uint8_t byte) {
  uint32_t k = 0;
  while (k < 8 && (byte & (0x80u >> k)) != 0) ++k;
  return k;
}

}  // namespace

EFI_STATUS console_write_utf16(const char16_t* text) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = system_table->ConOut;
  return out->OutputString(out, text);
}

void console_write_utf8(const char* text) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
  char16_t chunk[chunk_units];
  uint32_t n = 0;
  while (*p != 0) {
    const uint8_t byte = *p;
    if (byte == '\n') chunk[n++] = u'\r';
    const uint32_t k = leading_ones(byte);
    uint32_t code_point;
    uint32_t consumed = 1;
    if (k >= 2 && k <= 4 && decode_sequence(p, k, &code_point)) {
      consumed = k;
      if (code_point <= 0xffff) {
        chunk[n++] = static_cast<char16_t>(code_point);
      } else {
        chunk[n++] = static_cast<char16_t>(0xd800 + ((code_point - 0x10000) >> 10));
        chunk[n++] = static_cast<char16_t>(0xdc00 + (code_point & 0x3ff));
      }
    } else {
      // Bad encodings stay visible as the byte's own character.
      chunk[n++] = byte;
    }
    p += consumed;
    if (n > chunk_flush_above || *p == 0) {
      chunk[n] = 0;
      console_write_utf16(chunk);
      n = 0;
    }
  }
}

int stub_print(const char* format, ...) {
  const char* text = format;
  if (format[0] == '\x01') {
    const char mark = format[1];
    if (mark >= '0' && mark <= '7') {
      // Dropped messages read none of their arguments.
      if (mark - '0' >= console_threshold) return 0;
      console_write_utf8("EFI stub: ");
      text = format + 2;
    } else if (mark == 'c') {
      text = format + 2;
    }
  }

  char message[message_bytes];
  va_list arguments;
  va_start(arguments, format);
  const int length = vformat_to_buffer(message, message_bytes, text, arguments);
  va_end(arguments);

  console_write_utf8(message);
  // The length is a count that may pass 2^31: compared as a signed number
  // it would read as a short message.
  if (static_cast<uint32_t>(length) <= message_bytes - 1) return length;
  console_write_utf8("[Message truncated]\n");
  return -1;
}

EFI_STATUS wait_for_key_timeout(uint32_t microseconds, EFI_INPUT_KEY* key) {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* in = system_table->ConIn;
  if (in == nullptr) return EFI_UNSUPPORTED;
  EFI_BOOT_SERVICES* boot = system_table->BootServices;

  EFI_EVENT timer;
  EFI_STATUS status = boot->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer);
  if (efi_error(status)) return status;

  // 100 ns units; the widening multiply cannot overflow for any 32-bit count.
  status = boot->SetTimer(timer, TimerRelative, static_cast<uint64_t>(microseconds) * 10u);
  if (!efi_error(status)) {
    EFI_EVENT events[2] = {in->WaitForKey, timer};
    UINTN index = 0;
    status = boot->WaitForEvent(2, events, &index);
    if (!efi_error(status)) status = index == 0 ? in->ReadKeyStroke(in, key) : EFI_TIMEOUT;
  }
  boot->CloseEvent(timer);
  return status;
}
