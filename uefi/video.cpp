// The "video=efifb:" value: a comma list of graphics items, read once per
// option into video_request, which the graphics set-up consults later. An
// item that does not parse completely is passed over without a word, so a
// typo never stops the boot; the last recognised item wins.
#include "lib/cstring.h"
#include "lib/ctype.h"
#include "uefi/cmdline.h"
#include "uefi/graphics.h"
#include "uefi/numparse.h"

__attribute__((section(".data.fixed.video_request"))) video_request_record video_request = {};

int has_prefix(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0 ? 1 : 0;
}

namespace {

bool ends_item(char c) { return c == '\0' || c == ','; }

// "mode=N": N in any base parse_unsigned_number detects; no digits is 0.
bool read_mode_item(const char* item) {
  const char* end;
  const uint64_t number = parse_unsigned_number(item + 5, &end, 0);
  if (!ends_item(*end)) return false;
  video_request.kind = VIDEO_REQUEST_MODE;
  video_request.mode_or_width = static_cast<uint32_t>(number);
  return true;
}

// "WxH", optionally "-rgb", "-bgr" or "-DEPTH"; item starts with a digit.
bool read_resolution_item(const char* item) {
  const char* end;
  const uint64_t width = parse_unsigned_number(item, &end, 10);
  if (end[0] != 'x' || !is_decimal_digit(end[1])) return false;
  const uint64_t height = parse_unsigned_number(end + 1, &end, 10);
  int32_t pixel_format = -1;
  uint64_t depth = 0;
  if (*end == '-') {
    const char* choice = end + 1;
    if (has_prefix(choice, "rgb")) {
      pixel_format = 0;
      end = choice + 3;
    } else if (has_prefix(choice, "bgr")) {
      pixel_format = 1;
      end = choice + 3;
    } else if (is_decimal_digit(*choice)) {
      depth = parse_unsigned_number(choice, &end, 10);
    } else {
      return false;
    }
  }
  if (!ends_item(*end)) return false;
  video_request.kind = VIDEO_REQUEST_RESOLUTION;
  video_request.mode_or_width = static_cast<uint32_t>(width);
  video_request.height = static_cast<uint32_t>(height);
  video_request.pixel_format = pixel_format;
  video_request.depth = static_cast<uint8_t>(depth);
  return true;
}

bool read_word_item(const char* item, const char* word, uint32_t kind) {
  if (!has_prefix(item, word) || !ends_item(item[strlen(word)])) return false;
  video_request.kind = kind;
  return true;
}

}  // namespace

void parse_video_request(const char* text) {
  const char* item = text;
  while (*item != '\0') {
    if (has_prefix(item, "mode=")) {
      read_mode_item(item);
    } else if (is_decimal_digit(*item)) {
      read_resolution_item(item);
    } else if (!read_word_item(item, "auto", VIDEO_REQUEST_AUTO)) {
      read_word_item(item, "list", VIDEO_REQUEST_LIST);
    }
    // Recognised or not, the next item starts after the next comma.
    item = strchr(item, ',');
    if (item == nullptr) return;
    ++item;
  }
}
