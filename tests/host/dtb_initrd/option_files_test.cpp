// Files named in the load options: how names are found and cut, how the
// bytes of several files end up in one page run, the address limits, and
// what every failure leaves behind (nothing).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/host/dtb_initrd/fake_volume.h"
#include "tests/host/support/fake_firmware.h"
#include "uefi/console/console.h"
#include "uefi/dtb_initrd.h"
#include "uefi/memory.h"

namespace {

using fake::FakeFirmware;
using fake::FakeVolume;
using fake::Service;

// Runs load_option_files on load options that name files after a "dtb=" prefix, with a fake volume
// installed on the loaded image's device. The loader searches the UTF-16 text for the prefix,
// opens the names in order and gathers their bytes in one page run, which is replaced by a larger
// one when a file does not fit. On success the caller owns that run and gives it back by its size;
// on failure the outputs keep UNTOUCHED and nothing stays allocated or open. The fakes count
// calls, open handles and live runs, and the tests compare those counts as well as the bytes.
constexpr uint32_t UNTOUCHED = 0xdeadbeef;

std::string narrow(const std::u16string& units) {
  std::string out;
  for (char16_t u : units) out += u < 0x80 ? static_cast<char>(u) : '?';
  return out;
}

// Each byte is 7 more than the one before, modulo 256, and the seed sets the first: seed 1 gives
// 1, 8, 15. Files with different seeds cannot be swapped or shifted by a few bytes without a
// difference.
std::vector<uint8_t> bytes_of(uint32_t count, uint8_t seed) {
  std::vector<uint8_t> out(count);
  for (uint32_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(seed + i * 7);
  return out;
}

// What one load left behind. The outputs start as UNTOUCHED, so a value that was not written can
// be told from a 0 that was.
struct Result {
  EFI_STATUS status;
  uint32_t address = UNTOUCHED, size = UNTOUCHED;
  // For successful loads: after a failure the size is still UNTOUCHED, and this would read that
  // many bytes from an address that was not set. The fake's 32-bit addresses are valid pointers in
  // the test process.
  std::vector<uint8_t> contents() const {
    const auto* p = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
    return std::vector<uint8_t>(p, p + size);
  }
};

// Keeps one firmware and one volume for a whole test, so call counts, live runs and console text
// carry over from row to row in the table tests. Those rows therefore release their run and
// compare differences, or clear the state first.
class OptionFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    console_threshold = 7;
    fw.install_protocol(fw.loaded_image().DeviceHandle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                        volume.protocol());
  }
  void TearDown() override {
    for (const std::string& p : fw.problems()) ADD_FAILURE() << p;
    for (const std::string& p : volume.problems) ADD_FAILURE() << p;
    // Whatever the outcome, no file and no volume is left open.
    EXPECT_EQ(volume.open_files(), 0);
    EXPECT_EQ(volume.open_volumes(), 0);
  }
  Result load(uint32_t soft = 0xffffffff, uint32_t hard = 0xffffffff) {
    Result r;
    // The 8 is the length of the prefix in bytes: four units of two bytes, without the terminator.
    r.status = load_option_files(&fw.loaded_image(), u"dtb=", 8, soft, hard, &r.address, &r.size);
    return r;
  }
  std::string console() const { return narrow(fw.output_text()); }
  void release(const Result& r) {
    // Size 0 means that no run was allocated, so there is nothing to give back. Not for failed
    // loads, whose size is UNTOUCHED and not 0.
    if (r.size != 0) release_pages(r.size, r.address);
  }
  FakeFirmware fw;
  FakeVolume volume;
};

// A prefix counts only with at least one unit after it: "quiet dtb=" opens nothing, while the
// space in "dtb= dtb=" is enough for an empty name to be opened, as NamesAreFoundAndCutAsWritten
// shows.
TEST_F(OptionFiles, NothingNamedOpensNothing) {
  const struct {
    const char* what;
    std::u16string options;
    bool null_pointer;
  } cases[] = {
      {"no load options", u"", false},
      {"no prefix", u"root=/dev/vda quiet", false},
      {"prefix as the last units", u"quiet dtb=", false},
      {"prefix differing in case", u"DTB=a.dtb Dtb=b.dtb", false},
      {"a size but no buffer", u"dtb=a.dtb", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fw.set_load_options(c.options);
    // Done after the options are set, so that their byte count stays behind without a buffer.
    if (c.null_pointer) fw.loaded_image().LoadOptions = nullptr;
    const Result r = load();
    EXPECT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.address, 0u);
    EXPECT_EQ(r.size, 0u);
  }
  // The counters run over all the rows, so 0 here covers each of them: the file system is not even
  // looked up until a name is found.
  EXPECT_EQ(fw.calls(Service::HandleProtocol), 0u);
  EXPECT_EQ(volume.volumes_opened, 0u);
  EXPECT_EQ(console(), "");
}

TEST_F(OptionFiles, OddLastByteIsNotAUnit) {
  // "dtb=a" cut inside its last unit: the prefix is then the last whole
  // units and names nothing.
  fw.set_load_options(u"dtb=a", 9);
  // Nine bytes hold four whole units; the 'a' begins at byte 8 and has just one of its two bytes.
  const Result r = load();
  EXPECT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.size, 0u);
  EXPECT_TRUE(volume.opened.empty());
}

TEST_F(OptionFiles, NamesAreFoundAndCutAsWritten) {
  // 255 of the 300 units make the name; the other 45 are passed over in the search for the next
  // prefix.
  const std::u16string long_name(300, u'n');
  // A prefix inside the first 255 units of a long name is part of the name;
  // the search resumes at the name's 256th unit.
  const std::u16string tricky = std::u16string(246, u'a') + u"dtb=z" + std::u16string(9, u'a');
  // The tricky name has 246 + 5 + 9 = 260 units with its inner prefix at 246, so the cut name
  // holds "dtb=z" whole and 5 units are left over. A search that resumed right after the outer
  // prefix would open "z" and its tail as a file of its own. Options with a NUL inside are built
  // with an explicit length, since a plain literal would end at the NUL.
  const struct {
    const char* what;
    std::u16string options;
    std::vector<std::u16string> names;
  } cases[] = {
      {"inside a longer word", u"xdtb=a.dtb", {u"a.dtb"}},
      {"slashes turned and skipped", u"dtb=\\boot/x.dtb", {u"boot\\x.dtb"}},
      {"leading slashes skipped", u"dtb=//x.dtb", {u"x.dtb"}},
      {"mixed leading separators", u"dtb=/\\/x.dtb", {u"x.dtb"}},
      {"two names", u"dtb=a.dtb dtb=b.dtb", {u"a.dtb", u"b.dtb"}},
      {"after a line feed", u"quiet\ndtb=a.dtb", {u"a.dtb"}},
      {"after a NUL", std::u16string(u"quiet\0dtb=a.dtb", 15), {u"a.dtb"}},
      {"ended by NUL and line feed",
       std::u16string(u"dtb=a.dtb\0dtb=b.dtb\nc", 21),
       {u"a.dtb", u"b.dtb"}},
      {"tab and carriage return belong to the name", u"dtb=a\tb\rc d", {u"a\tb\rc"}},
      {"empty names are still opened", std::u16string(u"dtb= dtb=\ndtb=\0x", 16), {u"", u"", u""}},
      {"directly followed by the next prefix", u"dtb=dtb=a", {u"dtb=a"}},
      {"cut at 255 units", u"dtb=" + long_name + u"dtb=b.dtb",
       {std::u16string(255, u'n'), u"b.dtb"}},
      {"resumes at the 256th unit", u"dtb=" + tricky + u"dtb=b.dtb",
       {tricky.substr(0, 255), u"b.dtb"}},
      {"a name of exactly 255 units", u"dtb=" + std::u16string(255, u'm') + u" dtb=b.dtb",
       {std::u16string(255, u'm'), u"b.dtb"}},
      {"separators only", u"dtb=//", {u""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this a name from an earlier row could be found and hide a wrong cut.
    volume.files.clear();
    volume.opened.clear();
    std::vector<uint8_t> expected;
    uint8_t seed = 1;
    for (const auto& name : c.names) {
      // A name that comes twice keeps its first contents, because the bytes already added to the
      // expected run must stay true. The three empty names thus give the same file three times.
      if (volume.files.count(name) == 0) volume.files[name] = bytes_of(10 + seed, seed);
      // Sizes differ along with the seeds: the first file has 11 bytes from seed 1, a second one
      // 14 from seed 4.
      expected.insert(expected.end(), volume.files[name].begin(), volume.files[name].end());
      seed += 3;
    }
    fw.set_load_options(c.options);
    const Result r = load();
    ASSERT_EQ(r.status, EFI_SUCCESS) << console();
    EXPECT_EQ(volume.opened, c.names);
    EXPECT_EQ(r.contents(), expected);
    release(r);
  }
  // The volume is opened once for all the names of one call.
  EXPECT_EQ(volume.volumes_opened, std::size(cases));
  EXPECT_TRUE(fw.page_allocations().empty());
  // The name area is handed over inside a record the size of the whole
  // file information buffer.
  for (UINTN s : volume.info_buffer_sizes) EXPECT_EQ(s, 0x250u);
}

// Free space in the last page is used before a new run is asked for. With 5000, 3500 and 5000
// bytes the totals are 5000, 8500 and 13500, which need 2, 3 and 4 pages: three allocations, and
// the first two runs freed once their bytes have moved. With 5000 and 3000 the total of 8000 still
// fits 2 pages, 8192 bytes.
TEST_F(OptionFiles, FilesAreConcatenatedIntoOneRun) {
  const struct {
    const char* what;
    std::vector<uint32_t> sizes;
    uint32_t allocations;  // AllocatePages calls
    uint32_t frees;        // old runs given back on the way
  } cases[] = {
      {"100 and 200 bytes share the first file's page", {100, 200}, 1, 0},
      {"a second file crossing the page grows the run", {4000, 200}, 2, 1},
      {"exactly one page, then one byte more", {4096, 1}, 2, 1},
      {"an empty first file allocates nothing", {0, 100}, 1, 0},
      {"three files, each growing the run", {5000, 3500, 5000}, 3, 2},
      {"a second file that fits the last page", {5000, 3000}, 1, 0},
      {"only empty files", {0, 0}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    volume.files.clear();
    std::u16string options;
    std::vector<uint8_t> expected;
    uint32_t total = 0;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      // The index becomes one digit, so the names are f0, f1 and so on; this holds for up to ten
      // files in a row.
      const std::u16string name = u"f" + std::u16string(1, static_cast<char16_t>(u'0' + i));
      // A seed for each file, so that files joined in the wrong order do not match.
      volume.files[name] = bytes_of(c.sizes[i], static_cast<uint8_t>(0x30 + i));
      expected.insert(expected.end(), volume.files[name].begin(), volume.files[name].end());
      options += u"dtb=" + name + u" ";
      total += c.sizes[i];
    }
    fw.set_load_options(options);
    // The counters are not reset between rows, so the row is judged by the difference.
    const uint32_t allocations = fw.calls(Service::AllocatePages);
    const uint32_t frees = fw.calls(Service::FreePages);
    const Result r = load();
    ASSERT_EQ(r.status, EFI_SUCCESS) << console();
    EXPECT_EQ(fw.calls(Service::AllocatePages) - allocations, c.allocations);
    EXPECT_EQ(fw.calls(Service::FreePages) - frees, c.frees);
    EXPECT_EQ(r.size, total);
    // With nothing but empty files there is no run at all, and the outputs are written as 0, not
    // left as they were.
    if (total == 0) {
      EXPECT_EQ(r.address, 0u);
      EXPECT_TRUE(fw.page_allocations().empty());
    } else {
      EXPECT_EQ(r.contents(), expected);
      // One run holds it all, of exactly the pages the caller will give back.
      const auto live = fw.page_allocations();
      ASSERT_EQ(live.size(), 1u);
      EXPECT_EQ(live[0].address, r.address);
      // Rounded up: 4097 bytes give 8192 / 4096 = 2 pages. The count must match what release_pages
      // works out from the size, or pages would stay behind.
      EXPECT_EQ(live[0].pages, (total + 4095) / 4096);
      EXPECT_EQ(live[0].type, EfiLoaderData);
    }
    release(r);
  }
  EXPECT_EQ(console(), "");
}

TEST_F(OptionFiles, ShortReadsAreGatheredUntilTheFileIsComplete) {
  volume.files[u"a"] = bytes_of(1000, 3);
  volume.files[u"b"] = bytes_of(333, 9);
  // With 7 bytes to a read, 1000 bytes take 143 reads, the last of 6, and 333 take 48, the last of
  // 4. The loader has to move its target on by what was delivered and go on asking for the rest.
  volume.read_chunk = 7;
  fw.set_load_options(u"dtb=a dtb=b");
  const Result r = load();
  ASSERT_EQ(r.status, EFI_SUCCESS);
  std::vector<uint8_t> expected = volume.files[u"a"];
  expected.insert(expected.end(), volume.files[u"b"].begin(), volume.files[u"b"].end());
  EXPECT_EQ(r.contents(), expected);
  release(r);
}

// A second try is made only when the soft limit lies below the hard one and the first answer is
// EFI_OUT_OF_RESOURCES. A soft limit above the hard one is not used, so the run still ends below
// the hard limit.
TEST_F(OptionFiles, SoftLimitIsTriedFirstAndOnlyFullnessFallsBack) {
  const uint32_t ram = static_cast<uint32_t>(fw.ram_base());
  const uint32_t soft = ram + 0x100000 - 1;  // the first MiB of RAM
  const struct {
    const char* what;
    uint32_t soft, hard;
    EFI_STATUS first_answer;  // 0: the firmware answers normally
    EFI_STATUS status;
    uint32_t calls;
    uint32_t highest;  // every byte of the run at or below this
  } cases[] = {
      {"below the soft limit", soft, 0xffffffff, 0, EFI_SUCCESS, 1, soft},
      {"full below the soft limit: below the hard one", soft, 0xffffffff, EFI_OUT_OF_RESOURCES,
       EFI_SUCCESS, 2, 0xffffffff},
      {"another failure is not retried", soft, 0xffffffff, EFI_NOT_FOUND, EFI_NOT_FOUND, 1, 0},
      {"equal limits: one try", soft, soft, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, 1, 0},
      {"soft above hard: the hard limit only", 0xffffffff, soft, 0, EFI_SUCCESS, 1, soft},
  };
  volume.files[u"a.dtb"] = bytes_of(5000, 1);
  fw.set_load_options(u"dtb=a.dtb");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A failure armed for the row before must not reach this one, and the console is compared
    // whole below.
    fw.clear_failures();
    fw.clear_output();
    const uint32_t before = fw.calls(Service::AllocatePages);
    // The nth call is counted from the start of the test, so the next one is before + 1. The try
    // after it is answered normally.
    if (c.first_answer != 0) fw.fail_nth(Service::AllocatePages, before + 1, c.first_answer);
    const Result r = load(c.soft, c.hard);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(fw.calls(Service::AllocatePages) - before, c.calls);
    if (c.status == EFI_SUCCESS) {
      // 5000 bytes take 2 pages, and the last byte of the second must keep to the limit. The sum
      // is made in 64 bits so that it cannot wrap.
      EXPECT_LE(uint64_t{r.address} + 2 * 4096 - 1, c.highest);
      EXPECT_EQ(r.contents(), volume.files[u"a.dtb"]);
      release(r);
    } else {
      EXPECT_EQ(r.address, UNTOUCHED);
      EXPECT_EQ(console(), "EFI stub: ERROR: Failed to allocate memory for files\r\n");
    }
    EXPECT_TRUE(fw.page_allocations().empty());
  }
}

TEST_F(OptionFiles, NameInTheOpenErrorKeepsEveryUnitUpToTheLastThreeByteForm) {
  // The name goes out through the formatter as UTF-8 and comes back to
  // UTF-16 in the console: U+FFFF is the highest unit of three bytes
  // (EF BF BF), next to the lowest, the highest of two and a pair.
  const std::u16string name = u"\uffff\u0800\u07ff\U0001f600.dtb";
  fw.set_load_options(u"dtb=" + name);
  EXPECT_EQ(load().status, EFI_NOT_FOUND);
  // Compared as UTF-16, because narrow() would turn these units into '?' and hide a wrong one.
  EXPECT_EQ(fw.output_text(), u"EFI stub: ERROR: Failed to open file: " + name + u"\r\n");
}

// Each row starts from a setup that would load both files and changes it in one respect. The
// status is the one from the failing call, or one the loader chooses itself when the calls succeed
// but their result cannot be used.
TEST(OptionFileFailures, EveryFailureReportsReleasesAndClosesEverything) {
  console_threshold = 7;
  const std::u16string a = u"a.dtb", b = u"b.dtb";
  const struct {
    const char* what;
    // A plain function pointer, so the lambdas below cannot capture and get the row's firmware and
    // volume as arguments.
    void (*arrange)(FakeFirmware&, FakeVolume&);
    EFI_STATUS status;
    const char* message;
  } cases[] = {
      {"no file system on the image's device",
       [](FakeFirmware& fw, FakeVolume&) {
         fw.remove_protocol(fw.loaded_image().DeviceHandle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID);
       },
       EFI_UNSUPPORTED, "ERROR: Failed to handle fs_proto"},
      {"the file system's interface is null",
       [](FakeFirmware& fw, FakeVolume&) {
         // Goes over the working interface the loop has installed: the lookup succeeds but hands
         // out null, which counts as no file system.
         fw.install_protocol(fw.loaded_image().DeviceHandle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                             nullptr);
       },
       EFI_UNSUPPORTED, "ERROR: Failed to handle fs_proto"},
      {"volume does not open",
       [](FakeFirmware&, FakeVolume& v) { v.open_volume_status = EFI_MEDIA_CHANGED; },
       EFI_MEDIA_CHANGED, "ERROR: Failed to open volume"},
      {"first file missing", [](FakeFirmware&, FakeVolume& v) { v.files.erase(u"a.dtb"); },
       EFI_NOT_FOUND, "ERROR: Failed to open file: a.dtb"},
      {"second file does not open, after the first was read",
       [](FakeFirmware&, FakeVolume& v) { v.open_fails[u"b.dtb"] = EFI_ACCESS_DENIED; },
       EFI_ACCESS_DENIED, "ERROR: Failed to open file: b.dtb"},
      {"file information refused",
       [](FakeFirmware&, FakeVolume& v) { v.info_fails[u"b.dtb"] = EFI_DEVICE_ERROR; },
       EFI_DEVICE_ERROR, "ERROR: Failed to get file info"},
      {"file information larger than the record",
       [](FakeFirmware&, FakeVolume& v) { v.info_fails[u"a.dtb"] = EFI_BUFFER_TOO_SMALL; },
       EFI_BUFFER_TOO_SMALL, "ERROR: Failed to get file info"},
      {"no pages for the grown run",
       [](FakeFirmware& fw, FakeVolume&) {
         // The first file's 3000 bytes take one page; the second brings the total to 6000 and
         // needs two, so the second allocation is the one for the grown run.
         fw.fail_nth(Service::AllocatePages, 2, EFI_OUT_OF_RESOURCES);
       },
       EFI_OUT_OF_RESOURCES, "ERROR: Failed to allocate memory for files"},
      {"the first file's read fails",
       [](FakeFirmware&, FakeVolume& v) { v.read_fails[u"a.dtb"] = EFI_DEVICE_ERROR; },
       EFI_DEVICE_ERROR, "ERROR: Failed to read file"},
      {"the second file's read fails in the grown run",
       [](FakeFirmware&, FakeVolume& v) { v.read_fails[u"b.dtb"] = EFI_VOLUME_CORRUPTED; },
       EFI_VOLUME_CORRUPTED, "ERROR: Failed to read file"},
      // A file shorter than its size says: the read delivers nothing more.
      {"a read that delivers nothing ends the load",
       [](FakeFirmware&, FakeVolume& v) { v.reported_size[u"b.dtb"] = 9000; },
       EFI_LOAD_ERROR, "ERROR: Failed to read file"},
      {"a read that claims more than was asked",
       [](FakeFirmware&, FakeVolume& v) { v.read_overclaim = 1; },
       EFI_LOAD_ERROR, "ERROR: Failed to read file"},
      // Firmware writes directory entries at places of its own choosing:
      // a directory is never read, whatever size it reports.
      {"the second name is a directory",
       [](FakeFirmware&, FakeVolume& v) {
         v.directories.insert(u"b.dtb");
         // A size like that of a plain file, so it must be the directory attribute that stops the
         // load.
         v.reported_size[u"b.dtb"] = 4096;
       },
       EFI_UNSUPPORTED, "ERROR: Failed to read file"},
      {"the first name is an empty directory",
       [](FakeFirmware&, FakeVolume& v) {
         v.directories.insert(u"a.dtb");
         // Empty plain files are accepted, so a loader that looked at the size first would pass
         // over this one without an error.
         v.files[u"a.dtb"].clear();
       },
       EFI_UNSUPPORTED, "ERROR: Failed to read file"},
      // The byte count is taken in 64 bits: a run that wraps 32-bit space
      // must not come out smaller than what is read into it.
      {"sizes whose sum wraps 32 bits",
       [](FakeFirmware&, FakeVolume& v) { v.reported_size[u"b.dtb"] = 0xffffff00u; },
       EFI_OUT_OF_RESOURCES, "ERROR: Failed to allocate memory for files"},
      {"a file size beyond 32 bits",
       [](FakeFirmware&, FakeVolume& v) { v.reported_size[u"a.dtb"] = 0x100000010ull; },
       EFI_OUT_OF_RESOURCES, "ERROR: Failed to allocate memory for files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFirmware local;
    FakeVolume vol;
    local.install_protocol(local.loaded_image().DeviceHandle,
                           EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, vol.protocol());
    vol.files[a] = bytes_of(3000, 1);
    vol.files[b] = bytes_of(3000, 2);
    local.set_load_options(u"dtb=a.dtb dtb=b.dtb");
    // Runs after the files and options are in place, because rows erase or alter them. In the row
    // whose sizes wrap, 3000 + 0xffffff00 is 2744 in 32 bits, which would seem to fit the page
    // already held.
    c.arrange(local, vol);
    uint32_t address = UNTOUCHED, size = UNTOUCHED;
    const EFI_STATUS status = load_option_files(&local.loaded_image(), u"dtb=", 8, 0xffffffff,
                                                0xffffffff, &address, &size);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(address, UNTOUCHED);
    EXPECT_EQ(size, UNTOUCHED);
    // The whole text is compared, so a failure gives exactly one message, even when cleaning up
    // follows it.
    EXPECT_EQ(narrow(local.output_text()), std::string("EFI stub: ") + c.message + "\r\n");
    EXPECT_TRUE(local.page_allocations().empty()) << "a run was left behind";
    EXPECT_EQ(vol.open_files(), 0);
    EXPECT_EQ(vol.open_volumes(), 0);
    for (const std::string& p : local.problems()) ADD_FAILURE() << p;
    for (const std::string& p : vol.problems) ADD_FAILURE() << p;
  }
}

TEST_F(OptionFiles, NullOutputsAreRefusedBeforeAnythingElse) {
  // The file exists and is named, so the null pointer is the one reason left for the refusal.
  volume.files[u"a"] = bytes_of(10, 1);
  fw.set_load_options(u"dtb=a");
  uint32_t slot = UNTOUCHED;
  EXPECT_EQ(load_option_files(&fw.loaded_image(), u"dtb=", 8, ~0u, ~0u, nullptr, &slot),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(load_option_files(&fw.loaded_image(), u"dtb=", 8, ~0u, ~0u, &slot, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(slot, UNTOUCHED);
  EXPECT_EQ(fw.boot_service_calls(), 0u);
}

}  // namespace
