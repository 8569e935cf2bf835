// The stub's console: the leveled printer every message goes through, the
// UTF-8 and UTF-16 writers beneath it, and the key wait of the mode list.
// All of it talks to the firmware through system_table, so it may only run
// while boot services are available.
#pragma once
#include <stdint.h>

#include "uefi/efi.h"

// Messages marked with a level at or above this are dropped: 7 when the
// image is loaded, 4 after "quiet", 10 after "efi=debug".
extern int32_t console_threshold;

// Prints a message whose first two bytes may be a level mark: 0x01 and
// '0'..'7' (shown after "EFI stub: " when the level is below the threshold)
// or 0x01 'c' (continuation: no prefix, no level test). Anything else is
// printed as it stands. Returns 0 when the level suppressed it, -1 when the
// formatted text needed 256 bytes or more (it is shown cut to 255 and
// followed by "[Message truncated]\n"), else the formatted length without
// the mark.
int stub_print(const char* format, ...);

// Writes NUL-terminated UTF-8 as UTF-16 in chunks, with a carriage return
// before every line feed. A byte that does not start a valid, shortest-form
// sequence is shown as the character of the same value.
void console_write_utf8(const char* text);

// Hands a NUL-terminated UTF-16 string to the firmware console as it is.
EFI_STATUS console_write_utf16(const char16_t* text);

// Waits for a key stroke or until the time runs out, with a one-shot timer
// event that is always closed again. EFI_SUCCESS fills *key; EFI_TIMEOUT
// when the time ran out first; EFI_UNSUPPORTED without a console input;
// otherwise the failing firmware call's status.
EFI_STATUS wait_for_key_timeout(uint32_t microseconds, EFI_INPUT_KEY* key);
