// The screen information table and configure_framebuffer against the fake
// firmware and fake graphics outputs: which output is chosen, which mode a
// request leads to, what is printed, and every byte of the record.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/host/graphics/fake_gop.h"
#include "tests/host/support/fake_firmware.h"
#include "uefi/cmdline.h"
#include "uefi/console/console.h"
#include "uefi/graphics.h"

namespace {

using fake::FakeFirmware;
using fake::Service;
using gfx::FakeGop;
using gfx::Mode;

// The masks cover 5 + 6 + 5 = 16 adjoining bits, so a bit-mask mode built from them counts as 16
// bits per pixel, against 32 for the plain RGB and BGR formats.
constexpr uint32_t RGB565_RED = 0xf800, RGB565_GREEN = 0x07e0, RGB565_BLUE = 0x001f;

// Units outside ASCII become '?' instead of being dropped, so an unexpected character in the
// console text still makes a comparison fail.
std::string narrow(const std::u16string& units) {
  std::string out;
  for (char16_t u : units) out += u < 0x80 ? static_cast<char>(u) : '?';
  return out;
}

// The record as the kernel proper reads it, built field by field.
struct Expected {
  // Starts as 64 zero bytes: a field that is never put is expected to be zero, so a stray write
  // anywhere in the record fails the comparison.
  std::vector<uint8_t> bytes = std::vector<uint8_t>(64, 0);
  // Stores the value lowest byte first and drops what does not fit: put(0x12, 2, 800) leaves 0x20,
  // 0x03. Going byte by byte also allows fields at unaligned offsets such as 0x0f. The field must
  // end inside the 64 bytes.
  void put(uint32_t offset, uint32_t size, uint64_t value) {
    for (uint32_t i = 0; i < size; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
};

// Width and bit position of each colour, in the order in which the record stores them from 0x26
// on.
struct Layout {
  uint8_t red_w, red_p, green_w, green_p, blue_w, blue_p, res_w, res_p;
};
// Red sits in the lowest byte here. kBgr differs only in that red and blue trade positions.
constexpr Layout kRgb = {8, 0, 8, 8, 8, 16, 8, 24};
constexpr Layout kBgr = {8, 16, 8, 8, 8, 0, 8, 24};

// line_length is in bytes, not pixels: a scan line of 832 pixels at 32 bits is passed as 832 * 4 =
// 3328. The offsets are written out here on purpose of independence from the code under test, so a
// change of the record's layout has to be made here as well.
std::vector<uint8_t> record_of(uint32_t width, uint32_t height, uint32_t depth, uint64_t base,
                               uint32_t line_length, const Layout& l) {
  Expected e;
  e.put(0x0f, 1, 0x70);
  e.put(0x12, 2, width);
  e.put(0x14, 2, height);
  e.put(0x16, 2, depth);
  e.put(0x18, 4, base & 0xffffffffu);
  // Line length times visible height, for example 3328 * 600 = 1996800 bytes.
  e.put(0x1c, 4, line_length * height);
  e.put(0x24, 2, line_length);
  const uint8_t colours[8] = {l.red_w, l.red_p, l.green_w, l.green_p,
                              l.blue_w, l.blue_p, l.res_w, l.res_p};
  for (int i = 0; i < 8; ++i) e.put(0x26 + i, 1, colours[i]);
  e.put(0x32, 1, 1);
  // The value is 3 when the base needs its upper half, else 1. Base 0x123456000 gives 0x23456000
  // at 0x18, 3 here and 1 at 0x3a.
  e.put(0x36, 4, (base >> 32) != 0 ? 3 : 1);
  e.put(0x3a, 4, base >> 32);
  return e.bytes;
}

// Holds one fake firmware and the record allocated from its pool. Tests that loop call start()
// again for each case, which discards the previous firmware, so TearDown sees only the last one
// and earlier rounds have to be checked inside the loop.
class Framebuffer : public ::testing::Test {
 protected:
  void SetUp() override { start(fake::Options()); }
  void TearDown() override {
    // A test may have dropped the firmware itself, as TableComesAndGoesWithItsPool does; then
    // there is nothing left to check.
    if (fw) {
      for (const std::string& p : fw->problems()) ADD_FAILURE() << p;
      // Handle buffer and every mode record went back: only the record stays.
      EXPECT_EQ(fw->pool_blocks().size(), 1u);
      EXPECT_EQ(fw->open_events(), 0u);
    }
    // The request and the threshold are globals that the code under test reads, so they are put
    // back for whichever test runs next.
    video_request = {};
    console_threshold = 7;
  }
  void start(const fake::Options& options) {
    // The old firmware must be gone before the new one is built. The assignment alone would
    // construct the new one first, and two would exist at once.
    fw.reset();
    fw = std::make_unique<FakeFirmware>(options);
    console_threshold = 7;
    video_request = {};
    // This uses up the first AllocatePool call of the new firmware, so a failure meant for the
    // handle buffer has to ask for the second.
    record = create_screen_info_table();
    ASSERT_NE(record, nullptr);
  }
  // Installs a pointer to the output, not a copy, so the FakeGop has to outlive the configure()
  // call. The order of these calls matters: the tests count the output added first as the first
  // one.
  EFI_HANDLE add_output(FakeGop& gop, bool console = false) {
    EFI_HANDLE h = fw->add_handle();
    fw->install_protocol(h, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop.protocol);
    // The presence of this protocol on the handle is what marks the console; the marker merely
    // supplies a non-null address.
    if (console) fw->install_protocol(h, EFI_CONSOLE_OUT_DEVICE_GUID, &console_marker);
    return h;
  }
  // As the entry does it: the probe first, then its byte count.
  EFI_STATUS configure(UINTN shrink = 0) {
    // A probe with no buffer reports the bytes needed through this variable. At least one output
    // must have been added, or the expected "too small" status does not come back.
    UINTN bytes = 0;
    EXPECT_EQ(fw->boot()->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr,
                                       &bytes, nullptr),
              EFI_BUFFER_TOO_SMALL);
    // With two outputs, a shrink of sizeof(EFI_HANDLE) announces room for one handle, as if the
    // second had appeared after the probe. UINTN is unsigned, so shrink must not exceed the probed
    // count.
    return configure_framebuffer(record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, bytes - shrink);
  }
  std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(record, record + 64); }
  std::string console() const { return narrow(fw->output_text()); }

  std::unique_ptr<FakeFirmware> fw;
  // Points into the pool of fw, so it is valid only until the table is dropped or the firmware is
  // replaced.
  uint8_t* record = nullptr;
  int console_marker = 0;
};

// ---- the record --------------------------------------------------------------

TEST_F(Framebuffer, RecordDescribesTheCurrentModeOfEachLayout) {
  struct Case {
    const char* what;
    Mode mode;
    uint64_t base;
    std::vector<uint8_t> want;
  };
  // The line lengths follow from scan line * depth / 8: 640 * 16 / 8 = 1280, 101 * 24 / 8 = 303
  // and 64 * 10 / 8 = 80. In the last of these, red 0x0101 spans bits 0 to 8 and so has width 9,
  // and the reserved bit adds 1 to make the depth 10.
  const std::vector<Case> cases = {
      {"bgr, scan line wider than the screen", gfx::bgr(800, 600, 832), 0x80000000u,
       record_of(800, 600, 32, 0x80000000u, 832 * 4, kBgr)},
      {"rgb", gfx::rgb(1024, 768), 0x48000000u, record_of(1024, 768, 32, 0x48000000u, 4096, kRgb)},
      {"5-6-5 bit mask", gfx::bitmask(640, 480, RGB565_RED, RGB565_GREEN, RGB565_BLUE, 0), 0x2000,
       record_of(640, 480, 16, 0x2000, 1280, {5, 11, 6, 5, 5, 0, 0, 0})},
      {"24-bit bit mask, odd scan line: bytes rounded down",
       gfx::bitmask(101, 10, 0xff0000, 0xff00, 0xff, 0, 101), 0x3000,
       record_of(101, 10, 24, 0x3000, 303, {8, 16, 8, 8, 8, 0, 0, 0})},
      {"mask with a hole counts the hole; depth is the sum of widths",
       gfx::bitmask(64, 64, 0x0101, 0, 0, 0x80000000u), 0x4000,
       record_of(64, 64, 10, 0x4000, 80, {9, 0, 0, 0, 0, 0, 1, 31})},
      {"frame buffer above 4 GiB", gfx::bgr(800, 600), 0x123456000ull,
       record_of(800, 600, 32, 0x123456000ull, 3200, kBgr)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh firmware per case, so that outputs of the previous round are not found again.
    start(fake::Options());
    FakeGop gop({c.mode}, 0, c.base);
    add_output(gop);
    ASSERT_EQ(configure(), EFI_SUCCESS);
    EXPECT_EQ(bytes(), c.want);
    EXPECT_TRUE(gop.queries.empty()) << "no request: no query";
    EXPECT_TRUE(gop.set_modes.empty());
    EXPECT_EQ(console(), "");
    for (const std::string& p : fw->problems()) ADD_FAILURE() << p;
    EXPECT_EQ(fw->pool_blocks().size(), 1u);
  }
}

TEST_F(Framebuffer, SizesTakeTheLow16BitsOfTheResolution) {
  // 70000 x 65636: the record's fields hold 4464 x 100, and the frame size
  // is the line length times the height as recorded.
  FakeGop gop({gfx::rgb(70000, 65636, 1000)}, 0);
  add_output(gop);
  ASSERT_EQ(configure(), EFI_SUCCESS);
  // 70000 - 65536 = 4464 and 65636 - 65536 = 100. The line length still comes from the scan line,
  // 1000 * 4 = 4000, and the frame size is 4000 * 100 = 400000.
  EXPECT_EQ(bytes(), record_of(4464, 100, 32, 0x80000000u, 4000, kRgb));
}

TEST_F(Framebuffer, TableComesAndGoesWithItsPool) {
  // start() made one: installed, zero-filled runtime pool.
  EXPECT_EQ(fw->configuration_table(MOVRA_SCREEN_INFO_TABLE_GUID), record);
  EXPECT_EQ(fw->pool_blocks_of_type(EfiRuntimeServicesData), 1u);
  EXPECT_EQ(bytes(), std::vector<uint8_t>(64, 0));
  // After this the record is freed pool, so bytes() must not be called again in this test.
  drop_screen_info_table(record);
  EXPECT_EQ(fw->configuration_table(MOVRA_SCREEN_INFO_TABLE_GUID), nullptr);
  EXPECT_TRUE(fw->pool_blocks().empty());
  drop_screen_info_table(nullptr);  // nothing to do, no call
  EXPECT_EQ(fw->calls(Service::FreePool), 1u);
  for (const std::string& p : fw->problems()) ADD_FAILURE() << p;
  // Dropping it also makes TearDown skip its checks, whose expected single pool block no longer
  // exists here.
  fw.reset();  // one fake firmware at a time

  // When the install fails, the block has already been allocated, so the empty pool below shows
  // that it was given back. Each round has its own firmware, hence the count of 1.
  for (Service failing : {Service::AllocatePool, Service::InstallConfigurationTable}) {
    SCOPED_TRACE(fake::service_name(failing));
    FakeFirmware other;
    other.fail_nth(failing, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(create_screen_info_table(), nullptr);
    EXPECT_EQ(other.configuration_table(MOVRA_SCREEN_INFO_TABLE_GUID), nullptr);
    EXPECT_TRUE(other.pool_blocks().empty());
    EXPECT_TRUE(other.problems().empty());
  }
}

// ---- choice of the output -----------------------------------------------------

TEST_F(Framebuffer, ConsoleOutputWinsElseTheFirstUsableOne) {
  struct Case {
    const char* what;
    std::vector<Mode> current;  // each output's only mode
    std::vector<bool> console;
    // The widths within a case all differ, so the recorded width alone tells which output was
    // chosen.
    uint32_t chosen_width;
  };
  const std::vector<Case> cases = {
      {"second carries the console", {gfx::bgr(800, 600), gfx::bgr(1024, 768)}, {false, true}, 1024},
      {"no console output: the first", {gfx::bgr(800, 600), gfx::bgr(1024, 768)}, {false, false}, 800},
      {"console on a blt-only output does not count",
       {gfx::blt(640, 480), gfx::bgr(1024, 768), gfx::rgb(1280, 1024)}, {true, false, false}, 1024},
      {"both consoles: the first", {gfx::rgb(800, 600), gfx::rgb(1024, 768)}, {true, true}, 800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start(fake::Options());
    // Held by pointer because a FakeGop cannot be copied and must keep its address: its protocol
    // points at its own mode member, and the firmware holds a pointer to the protocol while the
    // vector grows.
    std::vector<std::unique_ptr<FakeGop>> gops;
    for (size_t i = 0; i < c.current.size(); ++i) {
      gops.push_back(std::make_unique<FakeGop>(std::vector<Mode>{c.current[i]}, 0));
      add_output(*gops.back(), c.console[i]);
    }
    ASSERT_EQ(configure(), EFI_SUCCESS);
    // Puts the 16-bit width together from its low and high byte: 1024 is stored as 0x00, 0x04.
    EXPECT_EQ(bytes()[0x12] | bytes()[0x13] << 8, c.chosen_width);
    EXPECT_EQ(fw->pool_blocks().size(), 1u);
  }
}

TEST_F(Framebuffer, OutputWhoseInterfaceCannotBeFetchedIsPassedOver) {
  FakeGop first({gfx::bgr(800, 600)}, 0), second({gfx::bgr(1024, 768)}, 0);
  add_output(first, true);
  add_output(second);
  // The first fetch concerns the first output. That one carries the console and would win
  // otherwise, so the choice of 1024x768 shows that the failed fetch was skipped and did not end
  // the search.
  fw->fail_nth(Service::HandleProtocol, 1, EFI_UNSUPPORTED);
  ASSERT_EQ(configure(), EFI_SUCCESS);
  EXPECT_EQ(bytes(), record_of(1024, 768, 32, 0x80000000u, 4096, kBgr));
}

TEST_F(Framebuffer, OutputsWithoutAModeRecordArePassedOver) {
  // The broken output carries the console, so only its state can make the
  // choice fall to the other one.
  const struct {
    const char* what;
    void (*breakage)(FakeGop&);
    bool null_interface;
  } cases[] = {
      {"HandleProtocol hands out no interface", [](FakeGop&) {}, true},
      {"no Mode", [](FakeGop& g) { g.protocol.Mode = nullptr; }, false},
      {"no Mode->Info", [](FakeGop& g) { g.mode.Info = nullptr; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start(fake::Options());
    FakeGop broken({gfx::rgb(800, 600)}, 0), good({gfx::bgr(1024, 768)}, 0);
    // Has to run after construction, since the FakeGop constructor fills in the very pointers that
    // are cleared here.
    c.breakage(broken);
    const EFI_HANDLE h = add_output(broken, true);
    // Installed again under the same GUID, this time with a null interface, on the handle that
    // already carries the console.
    if (c.null_interface) fw->install_protocol(h, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr);
    add_output(good);
    ASSERT_EQ(configure(), EFI_SUCCESS);
    EXPECT_EQ(bytes(), record_of(1024, 768, 32, 0x80000000u, 4096, kBgr));
    EXPECT_EQ(console(), "");
    EXPECT_TRUE(broken.queries.empty());
    for (const std::string& p : fw->problems()) ADD_FAILURE() << p;
    EXPECT_EQ(fw->pool_blocks().size(), 1u);
  }
  // Alone, such an output leaves no usable one.
  start(fake::Options());
  FakeGop alone({gfx::rgb(800, 600)}, 0);
  alone.mode.Info = nullptr;
  add_output(alone, true);
  EXPECT_EQ(configure(), EFI_NOT_FOUND);
  EXPECT_EQ(bytes(), std::vector<uint8_t>(64, 0));
}

TEST_F(Framebuffer, QueriesWithoutARecordCountAsFailedForEveryRequest) {
  const struct {
    const char* request;
    const char* console;
  } cases[] = {
      {"mode=1", "EFI stub: ERROR: Couldn't get mode information\r\n"},
      {"1024x768", "EFI stub: ERROR: Couldn't find requested mode\r\n"},
      {"auto", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    start(fake::Options());
    parse_video_request(c.request);
    // Modes 1 and 2 would satisfy each of the three requests if they could be read, so staying in
    // mode 0 is due to the absent records alone.
    FakeGop gop({gfx::bgr(800, 600), gfx::rgb(1024, 768), gfx::rgb(1280, 1024)}, 0);
    gop.null_records = {1, 2};
    add_output(gop);
    // A request that cannot be met is no failure of the call: it still succeeds and describes the
    // mode that stays current.
    ASSERT_EQ(configure(), EFI_SUCCESS);
    EXPECT_EQ(console(), c.console);
    EXPECT_TRUE(gop.set_modes.empty());
    EXPECT_EQ(bytes(), record_of(800, 600, 32, 0x80000000u, 3200, kBgr));
    for (const std::string& p : fw->problems()) ADD_FAILURE() << p;
    EXPECT_EQ(fw->pool_blocks().size(), 1u);
  }
}

TEST_F(Framebuffer, FailuresFillNothingAndReturnTheirStatus) {
  struct Case {
    const char* what;
    Service service;  // fails its 2nd call (the first was the table's or the probe's)
    UINTN shrink;     // bytes taken off the probe's count
    EFI_STATUS want;
  };
  const std::vector<Case> cases = {
      {"handle buffer cannot be allocated", Service::AllocatePool, 0, EFI_OUT_OF_RESOURCES},
      {"handles cannot be read", Service::LocateHandle, 0, EFI_DEVICE_ERROR},
      {"more handles than at the probe", Service::Count, sizeof(EFI_HANDLE), EFI_BUFFER_TOO_SMALL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start(fake::Options());
    // Two outputs, so that the shrunken count still leaves room for one handle and is not zero.
    FakeGop a({gfx::bgr(800, 600)}, 0), b({gfx::bgr(800, 600)}, 0);
    add_output(a);
    add_output(b);
    // Service::Count means that no service is made to fail; that case relies on the shrunken byte
    // count instead.
    if (c.service != Service::Count) {
      const EFI_STATUS status =
          c.service == Service::AllocatePool ? EFI_OUT_OF_RESOURCES : EFI_DEVICE_ERROR;
      // The two services fail with different codes, so the comparison shows that the status is
      // passed on and not replaced by a fixed one.
      fw->fail_nth(c.service, 2, status);
    }
    EXPECT_EQ(configure(c.shrink), c.want);
    EXPECT_EQ(bytes(), std::vector<uint8_t>(64, 0));
    EXPECT_EQ(console(), "");
    EXPECT_EQ(fw->pool_blocks().size(), 1u);
  }
}

TEST_F(Framebuffer, NoUsableOutputIsNotFound) {
  // Other modes of it have a frame buffer, but the current one does not:
  // blt-only, above it, or with the top bit set (the field is unsigned).
  for (uint32_t format : {3u, 4u, 0x80000000u, 0xffffffffu}) {
    SCOPED_TRACE(format);
    start(fake::Options());
    FakeGop gop({gfx::blt(1024, 768), gfx::bgr(800, 600)}, 0);
    gop.modes[0].PixelFormat = format;
    // current_info is a copy of the list entry, so the changed format reaches the current mode
    // only by selecting it again.
    gop.select(0);
    add_output(gop, true);
    EXPECT_EQ(configure(), EFI_NOT_FOUND);
    EXPECT_EQ(bytes(), std::vector<uint8_t>(64, 0));
    // Mode 1 would be usable, but without a request no other mode is looked at.
    EXPECT_TRUE(gop.queries.empty());
    EXPECT_TRUE(gop.set_modes.empty());
    EXPECT_EQ(console(), "");
  }
}

// A firmware that claims to have filled more than the buffer it was given.
EFI_STATUS (*real_locate_handle)(uint32_t, const EFI_GUID*, void*, UINTN*, EFI_HANDLE*);
// A firmware service is a plain function pointer with no room for context, so the genuine service
// is kept in a global that this one forwards to.
EFI_STATUS overstating_locate_handle(uint32_t type, const EFI_GUID* guid, void* key, UINTN* size,
                                     EFI_HANDLE* buffer) {
  const EFI_STATUS status = real_locate_handle(type, guid, key, size, buffer);
  // The probe ends with "buffer too small" and keeps its true count, so the buffer gets the right
  // size. Only the call that fills it overstates: two handles are reported as 66.
  if (status == EFI_SUCCESS) *size += 64 * sizeof(EFI_HANDLE);
  return status;
}

TEST_F(Framebuffer, HandleWalkStaysInsideTheBuffer) {
  // Neither output carries the console. Since a later console output would win over an earlier
  // usable one, the walk has to go on to the end of the list, which is where an overstated count
  // would lead it outside.
  FakeGop blt_only({gfx::blt(800, 600)}, 0), usable({gfx::rgb(320, 200)}, 0);
  add_output(blt_only);
  add_output(usable);
  // Saved before the replacement goes in; the other way round the wrapper would call itself.
  real_locate_handle = fw->boot()->LocateHandle;
  fw->boot()->LocateHandle = overstating_locate_handle;
  // ASan reports a read past the two handles.
  ASSERT_EQ(configure(), EFI_SUCCESS);
  fw->boot()->LocateHandle = real_locate_handle;
  EXPECT_EQ(bytes(), record_of(320, 200, 32, 0x80000000u, 1280, kRgb));
}

// ---- choice of the mode -------------------------------------------------------

struct ModeCase {
  const char* request;  // the "efifb:" value
  uint32_t current;
  std::vector<Mode> modes;
  std::vector<uint32_t> failing_queries;
  // Compared as a sequence, so order and repetition of the queries count too.
  std::vector<uint32_t> want_queries;
  std::vector<uint32_t> want_set_modes;
  std::string want_console;
};

class ModeChoice : public Framebuffer {
 protected:
  void check(const std::vector<ModeCase>& cases) {
    for (const ModeCase& c : cases) {
      SCOPED_TRACE(std::string(c.request) + " from mode " + std::to_string(c.current));
      start(fake::Options());
      // Must follow start(), which clears the video request.
      parse_video_request(c.request);
      FakeGop gop(c.modes, c.current);
      gop.failing_queries.insert(c.failing_queries.begin(), c.failing_queries.end());
      add_output(gop);
      // Success is expected even for requests that end in an error message, as the output itself
      // remains usable.
      ASSERT_EQ(configure(), EFI_SUCCESS);
      EXPECT_EQ(gop.queries, c.want_queries);
      EXPECT_EQ(gop.set_modes, c.want_set_modes);
      EXPECT_EQ(console(), c.want_console);
      // Whatever happened, the record describes the mode now current.
      const Mode& now = gop.modes[gop.mode.Mode];
      // The record keeps 16 bits, so a mode 65536 pixels wide is expected to read as 0.
      EXPECT_EQ(bytes()[0x12] | bytes()[0x13] << 8, now.HorizontalResolution & 0xffff);
      EXPECT_EQ(bytes()[0x14] | bytes()[0x15] << 8, now.VerticalResolution & 0xffff);
      for (const std::string& p : fw->problems()) ADD_FAILURE() << p;
      EXPECT_EQ(fw->pool_blocks().size(), 1u);
    }
  }
};

// Numbers 0 to 3, of which 2 has no frame buffer; 4 is therefore the first number out of range.
const std::vector<Mode> kNumbered = {gfx::bgr(800, 600), gfx::rgb(1024, 768), gfx::blt(640, 480),
                                     gfx::bgr(1280, 1024)};

// Follows the steps of a numbered request. The current number needs no query and no switch, a
// number out of range is refused before any query, and a mode that is unreadable or has no usable
// format is queried but never set.
TEST_F(ModeChoice, ByNumber) {
  const std::string invalid = "EFI stub: ERROR: Requested mode is invalid\r\n";
  check({
      {"mode=0", 0, kNumbered, {}, {}, {}, ""},
      {"mode=1", 0, kNumbered, {}, {1}, {1}, ""},
      {"mode=0", 1, kNumbered, {}, {0}, {0}, ""},
      {"mode=4", 0, kNumbered, {}, {}, {}, invalid},
      {"mode=0xffffffff", 0, kNumbered, {}, {}, {}, invalid},
      {"mode=3", 0, kNumbered, {3}, {3}, {}, "EFI stub: ERROR: Couldn't get mode information\r\n"},
      {"mode=2", 0, kNumbered, {}, {2}, {}, "EFI stub: ERROR: Invalid PixelFormat\r\n"},
      {"mode=1", 0, {gfx::bgr(800, 600), gfx::bitmask(1024, 768, 0xff0000, 0xff00, 0xff, 0)}, {},
       {1}, {1}, ""},
      // The format is unsigned: the top bit set is far above 2, not below.
      {"mode=1", 0, {gfx::bgr(800, 600), gfx::rgb(1024, 768, 0, 0x80000000u)}, {}, {1}, {},
       "EFI stub: ERROR: Invalid PixelFormat\r\n"},
  });
}

// Modes 1 to 4 share one size, so the suffix of the request or the pixel format has to decide
// between them.
const std::vector<Mode> kResolutions = {
    gfx::bgr(800, 600),                                // 0
    gfx::blt(1024, 768),                               // 1: never a match
    gfx::rgb(1024, 768),                               // 2
    gfx::bitmask(1024, 768, 0xff0000, 0xff00, 0xff, 0),  // 3: 24 bits
    gfx::bgr(1024, 768),                               // 4
    gfx::rgb(1280, 1024),                              // 5: query fails
};

// The search goes upwards by number, leaves out the current mode and stops at the first match:
// 1024x768 from mode 0 queries 1 and 2 and sets 2. Without a match it runs through the list, and a
// failed query on the way prints nothing of its own.
TEST_F(ModeChoice, ByResolution) {
  const std::vector<uint32_t> all_but_0 = {1, 2, 3, 4, 5};
  const std::string none = "EFI stub: ERROR: Couldn't find requested mode\r\n";
  check({
      // The current mode matches: no query at all.
      {"800x600", 0, kResolutions, {5}, {}, {}, ""},
      {"800x600-bgr", 0, kResolutions, {5}, {}, {}, ""},
      {"1024x768", 0, kResolutions, {5}, {1, 2}, {2}, ""},
      {"1024x768-24", 0, kResolutions, {5}, {1, 2, 3}, {3}, ""},
      {"1024x768-32", 0, kResolutions, {5}, {1, 2}, {2}, ""},  // formats 0 and 1 count 32
      {"1024x768-bgr", 0, kResolutions, {5}, {1, 2, 3, 4}, {4}, ""},
      {"1024x768-bgr", 4, kResolutions, {5}, {}, {}, ""},
      {"1024x768-16", 0, kResolutions, {5}, all_but_0, {}, none},
      {"1280x1024", 0, kResolutions, {5}, all_but_0, {}, none},
      {"1280x1024", 0, kResolutions, {}, all_but_0, {5}, ""},
      {"800x600-rgb", 2, kResolutions, {5}, {0, 1, 3, 4, 5}, {}, none},
  });
}

// Unlike the search by resolution this one cannot stop early, so it queries each mode except the
// current one, which takes part as the one to beat. SetMode is called only if another mode wins.
TEST_F(ModeChoice, AutoTakesTheLargestArea) {
  // Same area as the RGB mode it is paired with, but 16 bits per pixel against 32, so only the
  // depth can decide.
  const Mode bits16 = gfx::bitmask(1024, 768, RGB565_RED, RGB565_GREEN, RGB565_BLUE, 0);
  // In the case of 65536 x 65536 the area is 2^32, which 32-bit arithmetic would wrap to 0,
  // letting 1024 x 768 = 786432 win.
  check({
      // Blt-only and unreadable modes are passed over, however large.
      {"auto", 0, {gfx::bgr(800, 600), gfx::rgb(1024, 768), gfx::blt(1920, 1080),
                   gfx::rgb(1600, 1200)}, {3}, {1, 2, 3}, {1}, ""},
      // Equal area: more bits per pixel wins, fewer do not.
      {"auto", 0, {bits16, gfx::rgb(1024, 768)}, {}, {1}, {1}, ""},
      {"auto", 0, {gfx::rgb(1024, 768), bits16}, {}, {1}, {}, ""},
      // A full tie stays with the current mode, else the lowest number.
      {"auto", 1, {gfx::rgb(1024, 768), gfx::bgr(1024, 768)}, {}, {0}, {}, ""},
      {"auto", 0, {gfx::rgb(640, 480), gfx::bgr(1024, 768), gfx::rgb(1024, 768)}, {}, {1, 2}, {1},
       ""},
      {"auto", 1, {gfx::rgb(1024, 768), gfx::rgb(1920, 1080)}, {}, {0}, {}, ""},
      // 65536 x 65536 is the largest area even though it does not fit in 32 bits.
      {"auto", 0, {gfx::rgb(1024, 768), gfx::rgb(65536, 65536)}, {}, {1}, {1}, ""},
      {"auto", 0, {gfx::rgb(1024, 768), gfx::rgb(1920, 1080, 0, 0xffffffffu)}, {}, {1}, {}, ""},
  });
}

TEST_F(ModeChoice, SetModeFailureIsReportedAndTheCurrentModeDescribed) {
  parse_video_request("mode=1");
  FakeGop gop(kNumbered, 0);
  // The fake notes the call before it fails, so set_modes holds the 1 while the mode number stays
  // 0.
  gop.set_mode_status = EFI_DEVICE_ERROR;
  add_output(gop);
  ASSERT_EQ(configure(), EFI_SUCCESS);
  EXPECT_EQ(gop.set_modes, std::vector<uint32_t>{1});
  EXPECT_EQ(console(), "EFI stub: ERROR: Failed to set requested mode\r\n");
  EXPECT_EQ(bytes(), record_of(800, 600, 32, 0x80000000u, 3200, kBgr));
}

// SetMode that leaves the output without its mode records afterwards.
void (*after_set_mode)(FakeGop&) = nullptr;
// The protocol's function pointer carries no context, so the damage to do comes from the global
// above, which has to be set before configure() runs.
EFI_STATUS set_mode_then_break(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, uint32_t number) {
  const EFI_STATUS status = FakeGop::set_mode(self, number);
  // Done whatever the status, because one case needs the records gone after a failed switch. The
  // object is found from the protocol's own address, which stays valid when its Mode pointer is
  // null.
  after_set_mode(*FakeGop::of(self));
  return status;
}

TEST_F(ModeChoice, RecordsGoneAfterTheSwitchLeaveAnUnusableOutput) {
  const struct {
    const char* what;
    void (*breakage)(FakeGop&);
    EFI_STATUS set_mode_status;
    const char* console;
  } cases[] = {
      {"no Mode after the switch", [](FakeGop& g) { g.protocol.Mode = nullptr; }, EFI_SUCCESS,
       ""},
      {"no Mode->Info after the switch", [](FakeGop& g) { g.mode.Info = nullptr; }, EFI_SUCCESS,
       ""},
      {"no Mode after a failed switch", [](FakeGop& g) { g.protocol.Mode = nullptr; },
       EFI_DEVICE_ERROR, "EFI stub: ERROR: Failed to set requested mode\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start(fake::Options());
    parse_video_request("mode=1");
    FakeGop gop(kNumbered, 0);
    gop.set_mode_status = c.set_mode_status;
    gop.protocol.SetMode = set_mode_then_break;
    after_set_mode = c.breakage;
    add_output(gop);
    // The output was usable when chosen, so this status shows that its records are looked at again
    // after the switch, not remembered from before.
    EXPECT_EQ(configure(), EFI_NOT_FOUND);
    EXPECT_EQ(gop.set_modes, std::vector<uint32_t>{1});
    EXPECT_EQ(bytes(), std::vector<uint8_t>(64, 0)) << "nothing filled";
    EXPECT_EQ(console(), c.console);
    for (const std::string& p : fw->problems()) ADD_FAILURE() << p;
    EXPECT_EQ(fw->pool_blocks().size(), 1u) << "handle buffer and mode record freed";
  }
}

// ---- the mode list ------------------------------------------------------------

const std::vector<Mode> kListed = {
    gfx::bgr(800, 600),
    gfx::rgb(1024, 768),
    gfx::bitmask(640, 480, RGB565_RED, RGB565_GREEN, RGB565_BLUE, 0),
    gfx::blt(1280, 1024),
    gfx::rgb(320, 200, 0, 7),
    gfx::rgb(320, 240, 0, 0xffffffffu),
    gfx::rgb(1920, 1080),  // its query fails: no line
};

// The range counts mode 6 although its failed query leaves it without a line. Formats 0 and 1 end
// in rgb and bgr, a bit mask in its number of bits, 3 in blt and anything above in xxx.
const char* const kListText =
    "Available graphics modes are 0-6\r\n"
    "  * = current mode\r\n"
    "  - = unusable mode\r\n"
    "Mode   0   : Resolution 800x600-bgr\r\n"
    "Mode   1 * : Resolution 1024x768-rgb\r\n"
    "Mode   2   : Resolution 640x480-16\r\n"
    "Mode   3  -: Resolution 1280x1024-blt\r\n"
    "Mode   4  -: Resolution 320x200-xxx\r\n"
    "Mode   5  -: Resolution 320x240-xxx\r\n"
    "\r\n"
    "Press any key to continue (or wait 10 seconds)\r\n";

TEST_F(Framebuffer, ListShowsEveryReadableModeAndWaitsForAKey) {
  // "Mode %3u %c%c:": the two marks are a blank or a sign each.
  const std::string text = kListText;
  parse_video_request("list");
  FakeGop gop(kListed, 1);
  gop.failing_queries.insert(6);
  add_output(gop);
  fw->queue_key(0, u'x', 5000000);  // half a second
  ASSERT_EQ(configure(), EFI_SUCCESS);
  EXPECT_EQ(console(), text);
  // The list queries the current mode as well, which the searches for a mode leave out.
  EXPECT_EQ(gop.queries, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(gop.set_modes.empty());
  // The clock runs in units of 100 ns, so 100000000 is the full ten seconds and the key at 5000000
  // comes well before.
  EXPECT_LT(fw->now_100ns(), 100000000u) << "the key ended the wait";
  EXPECT_EQ(fw->stalled_microseconds(), 0u);
  EXPECT_EQ(bytes(), record_of(1024, 768, 32, 0x80000000u, 4096, kRgb));
}

TEST_F(Framebuffer, ListIsShownWhenQuietAndWaitsOutTheTimeout) {
  // A lower threshold than the 7 set by start(), and yet the same complete text is expected, since
  // the user asked for the list.
  console_threshold = 4;
  parse_video_request("list");
  FakeGop gop(kListed, 1);
  gop.failing_queries.insert(6);
  add_output(gop);
  ASSERT_EQ(configure(), EFI_SUCCESS);
  EXPECT_EQ(console(), kListText);
  // No key is queued, so the clock has to reach the ten seconds; the wait runs on the timer and
  // not on Stall.
  EXPECT_GE(fw->now_100ns(), 100000000u);
  EXPECT_EQ(fw->stalled_microseconds(), 0u) << "a timeout is no error";
}

TEST_F(Framebuffer, KeyWaitThatFailsFallsBackToATenSecondStall) {
  const std::string error = "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\r\n";
  // Two separate ways for the wait to fail: there is no console input at all, or there is one but
  // the event for the timeout cannot be created.
  for (bool console_in : {false, true}) {
    SCOPED_TRACE(console_in ? "timer cannot be created" : "no console input");
    fake::Options options;
    options.with_console_in = console_in;
    start(options);
    if (console_in) fw->fail_nth(Service::CreateEvent, 1, EFI_OUT_OF_RESOURCES);
    parse_video_request("list");
    FakeGop gop({gfx::bgr(800, 600)}, 0);
    add_output(gop);
    ASSERT_EQ(configure(), EFI_SUCCESS);
    const std::string text = console();
    // Only the end of the text is compared, because the mode list and the prompt are printed
    // before the error.
    EXPECT_EQ(text.substr(text.size() - error.size()), error);
    // Stall counts microseconds: 10000000 is the ten seconds the message announces.
    EXPECT_EQ(fw->stalled_microseconds(), 10000000u);
    EXPECT_EQ(bytes(), record_of(800, 600, 32, 0x80000000u, 3200, kBgr));
    EXPECT_EQ(fw->pool_blocks().size(), 1u);
  }
}

// ---- the small operations -----------------------------------------------------

TEST(PixelBits, SpansOfMasks) {
  struct Case {
    uint32_t format, red, green, blue, reserved;
    uint8_t bits;
  };
  // For format 2 the result is the distance from the lowest to the highest bit set in the four
  // masks together: 0xf0 gives 7 - 4 + 1 = 4, and 0x1 with 0x80000000 gives 32. The depth in the
  // record is formed differently, as the sum of the single widths, which would be 1 + 1 = 2 for
  // that last pair.
  const std::vector<Case> cases = {
      {0, 0, 0, 0, 0, 32},
      {1, 0xf800, 0x07e0, 0x001f, 0, 32},  // masks only count for bit masks
      {3, 0, 0, 0, 0, 32},
      {0xffffffffu, 0, 0, 0, 0, 32},
      {2, 0, 0, 0, 0, 0},
      {2, 0xf800, 0x07e0, 0x001f, 0, 16},
      {2, 0xff0000, 0xff00, 0xff, 0xff000000u, 32},
      {2, 0xf0, 0, 0, 0, 4},          // starts above bit 0
      {2, 0x1, 0, 0, 0x80000000u, 32},  // a gap counts
      {2, 0x80000000u, 0, 0, 0, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(mode_bits_per_pixel(c.format, c.red, c.green, c.blue, c.reserved), c.bits)
        << std::hex << c.format << " " << c.red << " " << c.green << " " << c.blue << " "
        << c.reserved;

  struct MaskCase {
    uint32_t mask;
    uint8_t position, width;
  };
  // Position is the lowest set bit and width reaches up to the highest one, holes included: 0xf800
  // runs from bit 11 to 15 and gives 11 and 5, while 0x8001 gives 0 and 16. An empty mask gives 0
  // for both.
  for (const MaskCase& c : std::vector<MaskCase>{{0, 0, 0},
                                                 {1, 0, 1},
                                                 {0xf800, 11, 5},
                                                 {0x07e0, 5, 6},
                                                 {0x8001, 0, 16},
                                                 {0xffffffffu, 0, 32},
                                                 {0x80000000u, 31, 1}}) {
    // Filled with a value that no case expects, so a result left unwritten shows, also for the
    // empty mask.
    uint8_t position = 0xee, width = 0xee;
    mask_position_and_width(c.mask, &position, &width);
    EXPECT_EQ(position, c.position) << std::hex << c.mask;
    EXPECT_EQ(width, c.width) << std::hex << c.mask;
  }

  // The text may be shorter than the prefix, in which case its terminator ends the comparison with
  // 0. Case matters, and an empty prefix matches any text.
  EXPECT_EQ(has_prefix("mode=3", "mode="), 1);
  EXPECT_EQ(has_prefix("mode", "mode="), 0);
  EXPECT_EQ(has_prefix("Mode=3", "mode="), 0);
  EXPECT_EQ(has_prefix("anything", ""), 1);
}

}  // namespace
