// The console as the firmware sees it: every check reads the strings the
// fake console received through OutputString.
#include "uefi/console/console.h"

#include <gtest/gtest.h>
#include <limits.h>

#include <string>
#include <vector>

#include "tests/host/support/fake_firmware.h"

namespace {

using fake::FakeFirmware;
using fake::printable;
using fake::Service;

// The fake is built anew for each test, but console_threshold is a global and is set on both sides
// of a test. A test that makes the fake record misuse fails in TearDown.
class Console : public ::testing::Test {
 protected:
  void SetUp() override { console_threshold = 7; }
  void TearDown() override {
    EXPECT_TRUE(fw.problems().empty()) << fw.problems().front();
    console_threshold = 7;
  }
  // One entry for each string sent to OutputString, so a check on the pieces also fixes where the
  // text is split.
  std::vector<std::string> pieces() const {
    std::vector<std::string> list;
    for (const auto& piece : fw.output()) list.push_back(printable(piece));
    return list;
  }
  FakeFirmware fw;
};

// ---- stub_print: marks and threshold -------------------------------------

TEST_F(Console, LevelIsShownOnlyBelowTheThreshold) {
  for (int threshold : {4, 5, 7, 10}) {
    for (char level = '0'; level <= '7'; ++level) {
      SCOPED_TRACE(testing::Message() << "threshold " << threshold << ", level " << level);
      console_threshold = threshold;
      fw.clear_output();
      const std::string format = std::string("\x01") + level + "msg %d\n";
      const int result = stub_print(format.c_str(), 42);
      if (level - '0' < threshold) {
        EXPECT_EQ(result, 7);  // "msg 42\n", mark excluded
        EXPECT_EQ(pieces(), (std::vector<std::string>{"EFI stub: ", "msg 42\\r\\n"}));
      } else {
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(fw.output().empty());
      }
    }
  }
}

// Read as unsigned, -1 would be the highest threshold and level 0 would show; as signed it
// silences even that.
TEST_F(Console, ThresholdIsComparedSigned) {
  console_threshold = -1;
  EXPECT_EQ(stub_print("\x01" "0x\n"), 0);
  EXPECT_TRUE(fw.output().empty());
}

TEST_F(Console, UnmarkedAndContinuationTextHaveNoPrefixAtAnyThreshold) {
  for (int threshold : {4, 7, 10}) {
    console_threshold = threshold;
    fw.clear_output();
    EXPECT_EQ(stub_print("  mode %u\n", 3u), 9);
    EXPECT_EQ(stub_print("\x01" "cmore"), 4);
    EXPECT_EQ(pieces(), (std::vector<std::string>{"  mode 3\\r\\n", "more"}));
  }
}

// An 8, a 9, an x or the end of the text after 0x01 makes no mark, so the byte stays in the text
// and in the count: 1 + 4 = 5 for the first case.
TEST_F(Console, MarkByteWithoutALevelIsPrintedAsText) {
  struct Case {
    const char* format;
    const char* shown;
    int result;
  };
  for (const Case& c : {Case{"\x01" "8 hi", "\\u{0001}8 hi", 5}, Case{"\x01" "9", "\\u{0001}9", 2},
                        Case{"\x01" "x", "\\u{0001}x", 2}, Case{"\x01", "\\u{0001}", 1}}) {
    SCOPED_TRACE(c.shown);
    fw.clear_output();
    EXPECT_EQ(stub_print(c.format), c.result);
    EXPECT_EQ(pieces(), (std::vector<std::string>{c.shown}));
  }
}

// The result is 0, as for a message held back by the threshold; only the prefix in the output
// tells the two apart.
TEST_F(Console, EmptyMessageWritesOnlyThePrefix) {
  EXPECT_EQ(stub_print("\x01" "3"), 0);
  EXPECT_EQ(pieces(), (std::vector<std::string>{"EFI stub: "}));
}

// ---- stub_print: the 256-byte limit ----------------------------------------

TEST_F(Console, MessagesOf256BytesOrMoreAreCutAndNoted) {
  // 255 bytes and a NUL fill 256, so 255 is the longest uncut message and 256 the first one cut.
  // The prefix is not part of that count.
  for (size_t length : {255u, 256u, 300u}) {
    SCOPED_TRACE(length);
    fw.clear_output();
    const std::string text(length, 'a');
    const int result = stub_print("\x01" "6%s", text.c_str());
    std::u16string expected = u"EFI stub: " + std::u16string(255, u'a');
    if (length == 255) {
      EXPECT_EQ(result, 255);
    } else {
      EXPECT_EQ(result, -1);
      expected += u"[Message truncated]\r\n";
    }
    EXPECT_EQ(printable(fw.output_text()), printable(expected));
  }
}

TEST_F(Console, MessagesOf2GiBOrMoreAreCutToo) {
  // Lengths of 2^31 + 1 and of more than 32 bits (the formatter's count
  // stops at its top) are no short messages, however their sign reads.
  for (int second : {-1, INT_MIN}) {
    SCOPED_TRACE(second);
    fw.clear_output();
    // A negative width pads on the right to its absolute value, so INT_MIN gives 'a' and 2^31 - 1
    // blanks. With -1 the 'b' adds one byte, 2^31 + 1 in all, which is negative in an int; with
    // INT_MIN the sum is 2^32, which 32 bits would read as 0.
    EXPECT_EQ(stub_print("%*c%*c", INT_MIN, 'a', second, 'b'), -1);
    EXPECT_EQ(printable(fw.output_text()),
              printable(u"a" + std::u16string(254, u' ') + u"[Message truncated]\r\n"));
  }
}

TEST_F(Console, CutNeverSplitsACharacterFromAUtf16Argument) {
  // 254 bytes and a 3-byte character: the character would end past the
  // buffer's last byte, so the buffer keeps 254 bytes.
  const std::string text(254, 'a');
  // 254 + 3 = 257 bytes do not fit in 255, and keeping one byte of the three would leave a broken
  // sequence for the UTF-8 decoder.
  EXPECT_EQ(stub_print("%s%ls", text.c_str(), u"\u20ac"), -1);
  EXPECT_EQ(printable(fw.output_text()),
            printable(std::u16string(254, u'a') + u"[Message truncated]\r\n"));
}

// ---- console_write_utf8: chunks, line ends, decoding ----------------------

TEST_F(Console, LongTextGoesOutIn126UnitChunks) {
  const std::string text(255, 'x');
  console_write_utf8(text.c_str());
  std::vector<size_t> sizes;
  // 126 + 126 + 3 = 255: a chunk is sent once it holds 126 units, and the rest goes out at the
  // end.
  for (const auto& piece : fw.output()) sizes.push_back(piece.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{126, 126, 3}));
  EXPECT_EQ(fw.output_text(), std::u16string(255, u'x'));
}

// A chunk is closed after the character that brings it to 126 units or more. At 125 there is still
// room for one, and if it takes two units the chunk ends at 127, so neither a pair nor a CR LF is
// divided between two calls.
TEST_F(Console, TwoUnitCharactersCanTakeAChunkTo127Units) {
  struct Case {
    std::string tail;
    std::u16string units;
  };
  for (const Case& c : {Case{"\n", u"\r\n"}, Case{"\xf0\x9d\x84\x9e", u"\xd834\xdd1e"}}) {
    fw.clear_output();
    const std::string text = std::string(125, 'a') + c.tail + "b";
    console_write_utf8(text.c_str());
    ASSERT_EQ(fw.output().size(), 2u);
    EXPECT_EQ(fw.output()[0], std::u16string(125, u'a') + c.units);
    EXPECT_EQ(fw.output()[1], u"b");
  }
}

TEST_F(Console, EveryLineFeedGetsACarriageReturn) {
  console_write_utf8("a\nb\n");
  console_write_utf8("\n\nc");
  EXPECT_EQ(pieces(), (std::vector<std::string>{"a\\r\\nb\\r\\n", "\\r\\n\\r\\nc"}));
}

TEST_F(Console, EmptyTextWritesNothing) {
  console_write_utf8("");
  EXPECT_EQ(fw.calls(Service::OutputString), 0u);
}

// A byte that starts no valid sequence is shown as the character with its own value, and decoding
// goes on at the next byte. In e2 c3 a9 the e2 has no continuation byte after it and becomes
// U+00E2; c3 a9 is then read as U+00E9.
TEST_F(Console, Utf8DecodingAndBadEncodings) {
  struct Case {
    const char* name;
    std::string bytes;
    std::u16string units;
  };
  const Case cases[] = {
      {"two-byte", "\xc3\xa9", u"\u00e9"},
      {"three-byte", "\xe2\x82\xac", u"\u20ac"},
      {"four-byte", "\xf0\x9d\x84\x9e", u"\xd834\xdd1e"},
      {"highest code point", "\xf4\x8f\xbf\xbf", u"\xdbff\xdfff"},
      {"lone lead byte", "\xc3", u"\u00c3"},
      {"lead byte before ASCII", "\xc3(", u"\u00c3("},
      {"stray continuation", "\x80", u"\u0080"},
      {"byte FF", "\xff", u"\u00ff"},
      {"byte F8 (five leading ones)", "\xf8\x88\x80\x80\x80", u"\u00f8\u0088\u0080\u0080\u0080"},
      {"overlong two-byte", "\xc0\x80", u"\u00c0\u0080"},
      {"overlong three-byte", "\xe0\x9f\xbf", u"\u00e0\u009f\u00bf"},
      {"overlong four-byte", "\xf0\x8f\xbf\xbf", u"\u00f0\u008f\u00bf\u00bf"},
      {"surrogate form", "\xed\xa0\x80", u"\u00ed\u00a0\u0080"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", u"\u00f4\u0090\u0080\u0080"},
      {"cut at the end", "\xe2\x82", u"\u00e2\u0082"},
      {"cut before a valid one", "\xe2\xc3\xa9", u"\u00e2\u00e9"},
      {"smallest of each length", "\xc2\x80\xe0\xa0\x80\xf0\x90\x80\x80",
       u"\u0080\u0800\xd800\xdc00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fw.clear_output();
    console_write_utf8(c.bytes.c_str());
    EXPECT_EQ(printable(fw.output_text()), printable(c.units));
  }
}

TEST_F(Console, Utf16WriterPassesTheStringAndTheStatus) {
  fw.output_status = EFI_DEVICE_ERROR;
  EXPECT_EQ(console_write_utf16(u"h\u00e9"), EFI_DEVICE_ERROR);
  EXPECT_EQ(fw.output(), (std::vector<std::u16string>{u"h\u00e9"}));
  // A failing console loses the text and nothing else.
  EXPECT_EQ(stub_print("\x01" "3" "ERROR: x\n"), 9);
}

// ---- wait_for_key_timeout ----------------------------------------------------

constexpr uint32_t ten_seconds = 10000000;

// The timeout is given in microseconds, while the fake's clock and timers count 100 ns: 10000000
// becomes 100000000. The timer event has to be closed on each way out, which the open_events()
// checks cover.
class KeyWait : public Console {};

TEST_F(KeyWait, KeyBeforeTheTimeout) {
  fw.queue_key(0, u'y', 20000000);  // two seconds in
  EFI_INPUT_KEY key{};
  EXPECT_EQ(wait_for_key_timeout(ten_seconds, &key), EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, u'y');
  ASSERT_EQ(fw.timers().size(), 1u);
  EXPECT_EQ(fw.timers()[0].type, TimerRelative);
  EXPECT_EQ(fw.timers()[0].trigger_time, 100000000u);
  EXPECT_EQ(fw.now_100ns(), 20000000u);
  EXPECT_EQ(fw.open_events(), 0u);
}

TEST_F(KeyWait, TimeoutWhenNoKeyComesInTime) {
  fw.queue_key(0, u'n', 100000001);  // just after the timer
  // Values that no key press put there, to show that a timeout leaves the caller's key alone.
  EFI_INPUT_KEY key{7, u'?'};
  EXPECT_EQ(wait_for_key_timeout(ten_seconds, &key), EFI_TIMEOUT);
  EXPECT_EQ(key.ScanCode, 7);
  EXPECT_EQ(key.UnicodeChar, u'?');
  EXPECT_EQ(fw.now_100ns(), 100000000u);
  EXPECT_EQ(fw.calls(Service::ReadKeyStroke), 0u);
  EXPECT_EQ(fw.open_events(), 0u);
}

// 4294967295 microseconds times 10 is 42949672950, more than 32 bits hold, so the count has to be
// widened before the multiplication.
TEST_F(KeyWait, LargestCountNeedsAllOf64Bits) {
  EFI_INPUT_KEY key;
  EXPECT_EQ(wait_for_key_timeout(0xffffffffu, &key), EFI_TIMEOUT);
  ASSERT_EQ(fw.timers().size(), 1u);
  EXPECT_EQ(fw.timers()[0].trigger_time, 42949672950ull);
}

TEST_F(KeyWait, FailingReadOfTheKeyIsPassedOn) {
  fw.queue_key(0, u'y');
  fw.fail_always(Service::ReadKeyStroke, EFI_DEVICE_ERROR);
  EFI_INPUT_KEY key;
  EXPECT_EQ(wait_for_key_timeout(ten_seconds, &key), EFI_DEVICE_ERROR);
  EXPECT_EQ(fw.open_events(), 0u);
}

// The step that fails decides what is left to undo: without an event there is nothing to close,
// after a failed SetTimer the event is closed without a wait, and after a failed wait it is closed
// too. Each row needs its own fake, so the fixture is not used and problems() is checked here.
TEST(KeyWaitFailures, FirmwareFailuresAreReturnedAndTheTimerIsClosed) {
  struct Case {
    Service failing;
    uint32_t close_calls;
    uint32_t wait_calls;
  };
  for (const Case& c : {Case{Service::CreateEvent, 0, 0}, Case{Service::SetTimer, 1, 0},
                        Case{Service::WaitForEvent, 1, 1}}) {
    SCOPED_TRACE(fake::service_name(c.failing));
    FakeFirmware fw;
    fw.queue_key(0, u'y');
    fw.fail_always(c.failing, EFI_OUT_OF_RESOURCES);
    EFI_INPUT_KEY key;
    EXPECT_EQ(wait_for_key_timeout(ten_seconds, &key), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw.calls(Service::CloseEvent), c.close_calls);
    EXPECT_EQ(fw.calls(Service::WaitForEvent), c.wait_calls);
    EXPECT_EQ(fw.calls(Service::ReadKeyStroke), 0u);
    EXPECT_EQ(fw.open_events(), 0u);
    EXPECT_TRUE(fw.problems().empty());
  }
}

// The missing input is noticed before an event is created, so there is no timer to close.
TEST(KeyWaitWithoutConsoleIn, IsUnsupportedAndCallsNoBootService) {
  fake::Options options;
  options.with_console_in = false;
  FakeFirmware fw(options);
  EFI_INPUT_KEY key;
  EXPECT_EQ(wait_for_key_timeout(ten_seconds, &key), EFI_UNSUPPORTED);
  EXPECT_EQ(fw.boot_service_calls(), 0u);
}

}  // namespace
