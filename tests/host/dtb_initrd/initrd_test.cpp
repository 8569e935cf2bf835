// The initial ramdisk through LoadFile2 on the vendor media path: the two
// calls, the limit, "none" against "failed", and what a failure gives back.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "tests/host/dtb_initrd/fake_volume.h"
#include "tests/host/support/fake_firmware.h"
#include "uefi/console/console.h"
#include "uefi/dtb_initrd.h"
#include "uefi/memory.h"

namespace {

using fake::FakeFirmware;
using fake::FakeInitrdProvider;
using fake::Service;

// Runs load_initrd_from_media_path against a fake firmware in which one handle offers the vendor
// media path and LoadFile2, both served by FakeInitrdProvider. A test sets up the handle, arms a
// failure if it wants one, calls the loader and then looks at the status, the outputs, the console
// and the page runs still allocated. The outputs start as UNTOUCHED, which tells three results
// apart: values from a load, zeros when there is no ramdisk, and nothing written on a failure.
constexpr uint32_t UNTOUCHED = 0xdeadbeef;
const char LOADED[] =
    "EFI stub: Loaded initrd from MOVRA_EFI_INITRD_MEDIA_GUID device path\r\n";

std::string narrow(const std::u16string& units) {
  std::string out;
  for (char16_t u : units) out += u < 0x80 ? static_cast<char>(u) : '?';
  return out;
}

// SetUp does not offer the provider: a test calls offer() before load(), or the loader has no
// handle to find.
class Initrd : public ::testing::Test {
 protected:
  void SetUp() override {
    console_threshold = 7;
    provider.contents.resize(10000);
    // Neighbouring bytes differ and the pattern repeats after 256, so a copy that is off by a few
    // bytes shows. Bytes 0 and 1 are 5 and 18; byte 20 is 265, cut to 9.
    for (size_t i = 0; i < provider.contents.size(); ++i)
      provider.contents[i] = static_cast<uint8_t>(i * 13 + 5);
  }
  void TearDown() override {
    for (const std::string& p : fw.problems()) ADD_FAILURE() << p;
  }
  // The provider's handle carries its device path and LoadFile2.
  EFI_HANDLE offer(bool with_load_file = true) {
    EFI_HANDLE h = fw.add_handle();
    fw.install_protocol(h, EFI_DEVICE_PATH_PROTOCOL_GUID,
                        const_cast<uint8_t*>(provider.device_path()));
    if (with_load_file) fw.install_protocol(h, EFI_LOAD_FILE2_PROTOCOL_GUID, provider.protocol());
    return h;
  }
  EFI_STATUS load(uint32_t hard = 0xffffffff) {
    return load_initrd_from_media_path(&fw.loaded_image(), &address, &size, 0xffffffff, hard,
                                       &allocated);
  }
  std::string console() const { return narrow(fw.output_text()); }
  FakeFirmware fw;
  FakeInitrdProvider provider;
  uint32_t address = UNTOUCHED, size = UNTOUCHED, allocated = UNTOUCHED;
};

TEST_F(Initrd, LoadsBelowTheHardLimitThroughTheRemainingPath) {
  offer();
  // A limit names the last usable byte, hence the - 1. load() keeps the soft limit at its maximum,
  // so here the hard one has to decide.
  const uint32_t hard = static_cast<uint32_t>(fw.ram_base()) + 0x800000 - 1;
  ASSERT_EQ(load(hard), EFI_SUCCESS);
  EXPECT_EQ(size, provider.contents.size());
  EXPECT_EQ(allocated, provider.contents.size());
  EXPECT_EQ(memcmp(reinterpret_cast<const void*>(static_cast<uintptr_t>(address)),
                   provider.contents.data(), size),
            0);
  // 10000 bytes take 3 pages, and the last byte of the last page must keep to the limit, not just
  // the end of the ramdisk. The sum is made in 64 bits because it could wrap in 32 and look small.
  EXPECT_LE(uint64_t{address} + 3 * 4096 - 1, hard);
  const auto live = fw.page_allocations();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].address, address);
  EXPECT_EQ(live[0].pages, 3u);
  EXPECT_EQ(live[0].type, EfiLoaderData);
  EXPECT_EQ(console(), LOADED);

  // A size query without a buffer, then the load into the pages; both get
  // the end node that follows the matched vendor node, not a boot policy.
  ASSERT_EQ(provider.calls.size(), 2u);
  EXPECT_EQ(provider.calls[0].buffer, nullptr);
  EXPECT_EQ(provider.calls[0].buffer_size, 0u);
  EXPECT_EQ(provider.calls[1].buffer, reinterpret_cast<void*>(static_cast<uintptr_t>(address)));
  EXPECT_EQ(provider.calls[1].buffer_size, provider.contents.size());
  for (const auto& call : provider.calls) {
    EXPECT_EQ(call.boot_policy, 0);
    const uint8_t end[4] = {0x7f, 0xff, 4, 0};
    EXPECT_EQ(memcmp(call.file_path, end, 4), 0);
  }
  // Pointers are compared, not bytes: the node left by one lookup serves both calls.
  EXPECT_EQ(provider.calls[0].file_path, provider.calls[1].file_path);
}

TEST(InitrdPath, VendorNodeCarriesTheGuidInStandardByteOrder) {
  // The provider's path is built from the GUID constant; these are the
  // bytes a loader offering the ramdisk matches against.
  const uint8_t want[24] = {0x04, 0x03, 0x14, 0x00, 0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
                            0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68, 0x7f, 0xff, 0x04, 0x00};
  FakeInitrdProvider provider;
  // The 24 bytes are a node header of 4, the GUID's 16 and an end node of 4. Written out by hand,
  // they show a wrong byte order that a comparison with the constant itself would miss.
  EXPECT_EQ(memcmp(provider.device_path(), want, sizeof want), 0);
}

TEST(InitrdShortLoad, ReportedByteCountIsTheSizeAndTheQueryThePages) {
  // Fewer bytes than the query said, down to fewer than one of its pages:
  // what was allocated is handed over apart from the size, and giving
  // that back leaves nothing.
  for (uint32_t reported : {6000u, 100u}) {
    SCOPED_TRACE(reported);
    FakeFirmware local;
    FakeInitrdProvider p;
    p.contents.assign(40000, 3);
    p.reported_load_bytes = reported;
    EFI_HANDLE h = local.add_handle();
    local.install_protocol(h, EFI_DEVICE_PATH_PROTOCOL_GUID, const_cast<uint8_t*>(p.device_path()));
    local.install_protocol(h, EFI_LOAD_FILE2_PROTOCOL_GUID, p.protocol());
    uint32_t a = UNTOUCHED, s = UNTOUCHED, held = UNTOUCHED;
    ASSERT_EQ(load_initrd_from_media_path(&local.loaded_image(), &a, &s, ~0u, ~0u, &held),
              EFI_SUCCESS);
    EXPECT_EQ(s, reported);
    EXPECT_EQ(held, 40000u);
    ASSERT_EQ(local.page_allocations().size(), 1u);
    EXPECT_EQ(local.page_allocations()[0].pages, 10u) << "pages follow the size needed";
    // The held count has to be used here: 40000 bytes round up to the 10 pages of the run, while a
    // size of 6000 would name 2 of them and 100 just one.
    release_pages(held, a);
    EXPECT_TRUE(local.page_allocations().empty());
    for (const std::string& problem : local.problems()) ADD_FAILURE() << problem;
  }
}

// HandleProtocol that finds LoadFile2 but hands out a null interface (the
// handle was still found by LocateDevicePath).
EFI_STATUS (*real_handle_protocol)(EFI_HANDLE, const EFI_GUID*, void**);
// Calls the real entry first, because that writes the interface and would undo a null stored
// earlier. Other protocols and failed lookups come back as the real entry left them.
// real_handle_protocol must be set before this is installed.
EFI_STATUS null_load_file2(EFI_HANDLE handle, const EFI_GUID* guid, void** interface) {
  const EFI_STATUS status = real_handle_protocol(handle, guid, interface);
  if (status == EFI_SUCCESS && efi_guid_equal(*guid, EFI_LOAD_FILE2_PROTOCOL_GUID))
    *interface = nullptr;
  return status;
}

// Nothing to load is a success with all three outputs set to 0, so a caller tells it from a load
// by the size. AllocatePages belongs here when it answers EFI_NOT_FOUND; with EFI_OUT_OF_RESOURCES
// it is a failure, as InitrdFailures shows.
TEST(InitrdAbsent, NoProviderOrNoRoomMeansNoRamdisk) {
  console_threshold = 7;
  const struct {
    const char* what;
    bool offered, with_load_file;
    // Service::Count stands for no service: such a row arms no failure and its answer is not used.
    Service fail;
    EFI_STATUS answer;
    bool null_interface = false;
  } cases[] = {
      {"LoadFile2 installed with a null interface", true, true, Service::Count, 0, true},
      {"nobody offers the path", false, false, Service::Count, 0},
      {"the path without LoadFile2", true, false, Service::Count, 0},
      {"LocateDevicePath finds nothing", true, true, Service::LocateDevicePath, EFI_NOT_FOUND},
      {"HandleProtocol finds nothing", true, true, Service::HandleProtocol, EFI_NOT_FOUND},
      {"no pages below the limit", true, true, Service::AllocatePages, EFI_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFirmware local;
    FakeInitrdProvider p;
    p.contents.assign(100, 1);
    if (c.offered) {
      EFI_HANDLE h = local.add_handle();
      local.install_protocol(h, EFI_DEVICE_PATH_PROTOCOL_GUID,
                             const_cast<uint8_t*>(p.device_path()));
      if (c.with_load_file) local.install_protocol(h, EFI_LOAD_FILE2_PROTOCOL_GUID, p.protocol());
    }
    if (c.null_interface) {
      // Saved before the entry is replaced; the other way round the wrapper would call itself
      // without end.
      real_handle_protocol = local.boot()->HandleProtocol;
      local.boot()->HandleProtocol = null_load_file2;
    }
    if (c.fail != Service::Count) local.fail_always(c.fail, c.answer);
    uint32_t a = UNTOUCHED, s = UNTOUCHED, held = UNTOUCHED;
    EXPECT_EQ(load_initrd_from_media_path(&local.loaded_image(), &a, &s, 0xffffffff, 0xffffffff,
                                          &held),
              EFI_SUCCESS);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(s, 0u);
    EXPECT_EQ(held, 0u);
    EXPECT_EQ(local.output_text(), u"");
    EXPECT_TRUE(local.page_allocations().empty());
    // In this row the lookup succeeds, so the loader itself has to notice the null and stop before
    // the size query.
    if (c.null_interface) {
      EXPECT_TRUE(p.calls.empty());
    }
    for (const std::string& problem : local.problems()) ADD_FAILURE() << problem;
  }
}

// A failing firmware service reaches the caller with its own status, while whatever goes wrong in
// the provider becomes EFI_LOAD_ERROR, even a query that answers EFI_DEVICE_ERROR. The outputs are
// not written, so a caller must look at the status first.
TEST(InitrdFailures, FailuresLeaveTheOutputsAndNoPages) {
  console_threshold = 7;
  const struct {
    const char* what;
    Service fail;
    EFI_STATUS answer;
    // The provider's answers to the first and the second call. EFI_BUFFER_TOO_SMALL is the normal
    // answer to a size query, so a row that has it there fails for another reason.
    EFI_STATUS query, load;
    uint32_t reported;
    EFI_STATUS status;
    uint32_t bytes = 10000;  // what the size query answers
    bool reports_nothing = false;
  } cases[] = {
      {"LocateDevicePath fails otherwise", Service::LocateDevicePath, EFI_INVALID_PARAMETER,
       EFI_BUFFER_TOO_SMALL, EFI_SUCCESS, 0, EFI_INVALID_PARAMETER},
      {"HandleProtocol fails otherwise", Service::HandleProtocol, EFI_DEVICE_ERROR,
       EFI_BUFFER_TOO_SMALL, EFI_SUCCESS, 0, EFI_DEVICE_ERROR},
      {"pages run out below the limit", Service::AllocatePages, EFI_OUT_OF_RESOURCES,
       EFI_BUFFER_TOO_SMALL, EFI_SUCCESS, 0, EFI_OUT_OF_RESOURCES},
      {"an empty ramdisk answers the query with success", Service::Count, 0, EFI_SUCCESS,
       EFI_SUCCESS, 0, EFI_LOAD_ERROR},
      {"the query fails", Service::Count, 0, EFI_DEVICE_ERROR, EFI_SUCCESS, 0, EFI_LOAD_ERROR},
      {"the load fails", Service::Count, 0, EFI_BUFFER_TOO_SMALL, EFI_DEVICE_ERROR, 0,
       EFI_LOAD_ERROR},
      // More than the pages were sized for would hand the kernel bytes
      // nobody reserved.
      {"the load reports more than the query", Service::Count, 0, EFI_BUFFER_TOO_SMALL,
       EFI_SUCCESS, 10001, EFI_LOAD_ERROR},
      // Empty however the provider says it: the same failed load as a
      // query that succeeds.
      {"the load delivers 0 bytes", Service::Count, 0, EFI_BUFFER_TOO_SMALL, EFI_SUCCESS, 0,
       EFI_LOAD_ERROR, 10000, true},
      {"the query asks for 0 bytes", Service::Count, 0, EFI_BUFFER_TOO_SMALL, EFI_SUCCESS, 0,
       EFI_LOAD_ERROR, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFirmware local;
    FakeInitrdProvider p;
    p.contents.assign(c.bytes, 7);
    p.reports_nothing = c.reports_nothing;
    p.query_status = c.query;
    p.load_status = c.load;
    // 10001 against a query of 10000 is refused although the 3 pages would hold 12288: the bound
    // is the size asked for, not the room in the run. A load of 0 bytes is arranged through
    // reports_nothing, not through a 0 here.
    p.reported_load_bytes = c.reported;
    EFI_HANDLE h = local.add_handle();
    local.install_protocol(h, EFI_DEVICE_PATH_PROTOCOL_GUID, const_cast<uint8_t*>(p.device_path()));
    local.install_protocol(h, EFI_LOAD_FILE2_PROTOCOL_GUID, p.protocol());
    if (c.fail != Service::Count) local.fail_always(c.fail, c.answer);
    uint32_t a = UNTOUCHED, s = UNTOUCHED, held = UNTOUCHED;
    EXPECT_EQ(load_initrd_from_media_path(&local.loaded_image(), &a, &s, 0xffffffff, 0xffffffff,
                                          &held),
              c.status);
    EXPECT_EQ(a, UNTOUCHED);
    EXPECT_EQ(s, UNTOUCHED);
    EXPECT_EQ(held, UNTOUCHED);
    EXPECT_EQ(local.output_text(), u"") << "the entry reports it";
    // In the rows where the load itself goes wrong the pages exist already, so the loader has to
    // give them back before it returns.
    EXPECT_TRUE(local.page_allocations().empty());
    for (const std::string& problem : local.problems()) ADD_FAILURE() << problem;
  }
}

TEST_F(Initrd, NullOutputsAreRefused) {
  offer();
  uint32_t slot = UNTOUCHED;
  EXPECT_EQ(load_initrd_from_media_path(&fw.loaded_image(), nullptr, &slot, ~0u, ~0u, &slot),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(load_initrd_from_media_path(&fw.loaded_image(), &slot, nullptr, ~0u, ~0u, &slot),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(load_initrd_from_media_path(&fw.loaded_image(), &slot, &slot, ~0u, ~0u, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(slot, UNTOUCHED);
  EXPECT_TRUE(provider.calls.empty());
  // The pointers are checked before the firmware is asked for anything. Setting up handles in the
  // fake does not count as a boot service call.
  EXPECT_EQ(fw.boot_service_calls(), 0u);
}

}  // namespace
