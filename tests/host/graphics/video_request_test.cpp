// The "video=efifb:" value: which items are recognised, what each one
// writes, and that everything else leaves the request as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/host/support/fake_firmware.h"
#include "uefi/cmdline.h"
#include "uefi/console/console.h"
#include "uefi/graphics.h"

namespace {

// Fields no item writes keep this pattern, so a stray write shows.
constexpr video_request_record kSentinel = {0x5a5a5a5a, 0x11111111, 0x22222222, 0x33333333, 0x44};

bool same(const video_request_record& a, const video_request_record& b) {
  return a.kind == b.kind && a.mode_or_width == b.mode_or_width && a.height == b.height &&
         a.pixel_format == b.pixel_format && a.depth == b.depth;
}

std::string show(const video_request_record& r) {
  return "{kind " + std::to_string(r.kind) + ", " + std::to_string(r.mode_or_width) + ", " +
         std::to_string(r.height) + ", " + std::to_string(r.pixel_format) + ", " +
         std::to_string(r.depth) + "}";
}

struct Case {
  const char* value;  // the text after "efifb:"
  video_request_record want;
};

TEST(VideoRequest, ItemsAndWhatTheyWrite) {
  const video_request_record s = kSentinel;
  const std::vector<Case> cases = {
      // Nothing recognised: the request stays exactly as it was.
      {"", s},
      {",,,", s},
      {"bogus,Auto,LIST,autox,lists", s},
      {"mode=08", s},   // '8' is no octal digit
      {"mode=3x", s},
      {"mode", s},
      {"800X600", s},
      {"800x", s},
      {"800x-1", s},
      {"800x600-", s},
      {"800x600-rgb24", s},
      {"800x600x", s},
      {"800x600-bgrx", s},
      {"800x600--24", s},
      {" 800x600", s},
      // "mode=": only kind and number.
      {"mode=3", {1, 3, s.height, s.pixel_format, s.depth}},
      {"mode=", {1, 0, s.height, s.pixel_format, s.depth}},
      {"mode=,", {1, 0, s.height, s.pixel_format, s.depth}},
      {"mode=0x10", {1, 16, s.height, s.pixel_format, s.depth}},
      {"mode=010", {1, 8, s.height, s.pixel_format, s.depth}},
      {"mode=4294967297", {1, 1, s.height, s.pixel_format, s.depth}},  // low 32 bits
      // Resolutions write all five fields.
      {"800x600", {2, 800, 600, -1, 0}},
      {"800x600-24", {2, 800, 600, -1, 24}},
      {"800x600-256", {2, 800, 600, -1, 0}},  // low 8 bits: any depth
      {"800x600-rgb", {2, 800, 600, 0, 0}},
      {"800x600-bgr", {2, 800, 600, 1, 0}},
      {"010x020", {2, 10, 20, -1, 0}},  // decimal, whatever the leading zeros
      {"4294968096x600", {2, 800, 600, -1, 0}},
      // Words, directly followed by the end or a comma.
      {"auto", {3, s.mode_or_width, s.height, s.pixel_format, s.depth}},
      {"list", {4, s.mode_or_width, s.height, s.pixel_format, s.depth}},
      // Later items win; unrecognised ones in between change nothing.
      {"list,mode=3", {1, 3, s.height, s.pixel_format, s.depth}},
      {"mode=3,list", {4, 3, s.height, s.pixel_format, s.depth}},
      {"1024x768-bgr,mode=2", {1, 2, 768, 1, 0}},
      {"auto,mode=9x,,junk", {3, s.mode_or_width, s.height, s.pixel_format, s.depth}},
      {"mode=5,800x600-", {1, 5, s.height, s.pixel_format, s.depth}},
  };
  for (const Case& c : cases) {
    video_request = kSentinel;
    parse_video_request(c.value);
    EXPECT_TRUE(same(video_request, c.want))
        << '"' << c.value << "\" gave " << show(video_request) << ", want " << show(c.want);
  }
}

TEST(VideoRequest, CommandLineHandsOverEveryEfifbValueInOrder) {
  fake::FakeFirmware fw;
  console_threshold = 7;
  video_request = {};
  ASSERT_EQ(parse_boot_options("video=efifb:1024x768-bgr video=vesafb:mode=1 quiet "
                               "video=efifb:mode=2 video=efifb video=efifb:"),
            EFI_SUCCESS);
  // The resolution's fields persist under the later "mode=" item.
  EXPECT_TRUE(same(video_request, {1, 2, 768, 1, 0})) << show(video_request);
  EXPECT_EQ(fw.output_text(), u"") << "the value is read without a word";
  EXPECT_TRUE(fw.problems().empty());
  console_threshold = 7;
  video_request = {};
}

}  // namespace
