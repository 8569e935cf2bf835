// The kernel command line on the UEFI road: the loaded image's UTF-16 load
// options become the UTF-8 line the kernel proper receives, and a private
// copy of it is parsed for the few options the stub itself acts on. Every
// other word is left for the kernel proper.
#pragma once
#include <stdint.h>

#include "uefi/efi.h"

// Option globals, each at its fixed place in .data. Byte flags, 0 or 1.
extern uint8_t opt_nokaslr;                // 1 at load; nothing reads it
extern uint8_t opt_efi_cleared;            // cleared by every "efi" option
extern uint8_t opt_noinitrd;               // "noinitrd": no initial ramdisk
extern uint8_t opt_nochunk;                // "efi=nochunk"; nothing reads it
extern uint8_t skip_virtual_map;           // "efi=novamap": no runtime virtual map
extern uint8_t opt_disable_early_pci_dma;  // "efi=disable_early_pci_dma"

// Longest command line kept, in UTF-8 bytes without the NUL.
inline constexpr uint32_t COMMAND_LINE_MAX = 1023;

// Converts the load options (at most LoadOptionsSize / 2 units, up to the
// first NUL or line feed) into a new EfiLoaderData pool buffer. A line of
// 1024 bytes or more is cut before its last blank outside double quotes (to
// nothing without one) and reported. *size receives the counted length + 1
// (never 0). Null, with *size untouched, when the pool allocation fails.
char* load_options_to_command_line(const EFI_LOADED_IMAGE_PROTOCOL* image, uint32_t* size);

// Parses a private copy of (at most the first 1023 bytes of) the command
// line into the option globals, console_threshold and the video request;
// the line itself stays as it was. Null parses nothing. Returns 0, or the
// status of a failed pool allocation (no option changed then).
EFI_STATUS parse_boot_options(const char* command_line);

// Cuts the argument at cursor (not a blank) in place into a name and a value
// (null without '='; a value or argument in double quotes loses them) and
// returns the start of the next argument, or the ending NUL.
char* split_next_argument(char* cursor, char** name, char** value);

// 1 when an item of the comma-separated list equals word, else 0.
int list_has_word(const char* list, const char* word);

// First byte of text that is not a blank (possibly its NUL).
char* skip_whitespace(char* text);
const char* skip_whitespace(const char* text);

// 1 while opt_efi_cleared is 0, 0 when it is 1.
int efi_option_flag_clear();

// The graphics code's reader of a "video=efifb:" value (the text after the
// prefix). Records the request for the graphics set-up; no result.
void parse_video_request(const char* text);
