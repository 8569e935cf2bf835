// Both loaders on the whole UEFI road: a tree read from a "dtb=" file and
// a ramdisk from the media path reach the kernel's tree, and a late failure
// gives both back.
#include <gtest/gtest.h>
extern "C" {
#include <libfdt.h>
}

#include <string.h>

#include <string>
#include <vector>

#include "tests/host/dtb_initrd/fake_volume.h"
#include "tests/host/graphics/fake_gop.h"
#include "tests/host/support/cpu_regs_seam.h"
#include "tests/host/support/fake_firmware.h"
#include "tests/host/support/road_globals.h"
#include "tests/host/support/reentry_seam.h"
#include "uefi/cmdline.h"
#include "uefi/console/console.h"
#include "uefi/cpu_state.h"
#include "uefi/entry.h"
#include "uefi/fdt/device_tree.h"
#include "uefi/graphics.h"

namespace {

using fake::FakeFirmware;
using fake::FakeInitrdProvider;
using fake::FakeVolume;
using fake::Service;

// Runs uefi_image_entry as a whole, with a device tree on a fake volume and a ramdisk on the media
// path. A boot that succeeds does not return: in place of the branch the test seam throws
// reentered, whose tree field gives the address handed to the kernel. A return is therefore a
// failed boot, and those tests check the status, the messages and that the page runs are gone.
// Globals of the code under test outlive a run, so reset_road_globals comes before each new
// firmware is used.
std::string narrow(const std::u16string& units) {
  std::string out;
  for (char16_t u : units) out += u < 0x80 ? static_cast<char>(u) : '?';
  return out;
}

// Device tree cells are big-endian, and a property's data need not be aligned for 64 bits, so the
// value is put together byte by byte. There must be 8 bytes at p.
uint64_t be64_at(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | b[i];
  return v;
}

// A board tree with one property of its own, for a file on the volume.
std::vector<uint8_t> board_tree() {
  std::vector<uint8_t> board(512);
  // EXPECT and not ASSERT, as the latter returns without a value and cannot be used in a function
  // that has one.
  EXPECT_EQ(fdt_create_empty_tree(board.data(), board.size()), 0);
  EXPECT_EQ(fdt_setprop_string(board.data(), 0, "model", "file board"), 0);
  // Packing lowers the total size in the header to what is used; the vector is then cut to that,
  // so the file has no slack at its end.
  fdt_pack(board.data());
  board.resize(fdt_totalsize(board.data()));
  return board;
}

// Offers a good tree file and a good ramdisk, which a test then alters before it enters the road.
// Leftover pages are not checked in TearDown, because a boot that succeeds keeps the tree and the
// ramdisk for the kernel.
class Road : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_road_globals();
    // The key has the form the loader opens: "/boot/board.dtb" in the options loses its leading
    // slash and has the other one turned.
    volume.files[u"boot\\board.dtb"] = board_tree();
    fw.install_protocol(fw.loaded_image().DeviceHandle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                        volume.protocol());
    fw.set_load_options(u"dtb=/boot/board.dtb");

    provider.contents.assign(5000, 0x42);
    EFI_HANDLE h = fw.add_handle();
    fw.install_protocol(h, EFI_DEVICE_PATH_PROTOCOL_GUID,
                        const_cast<uint8_t*>(provider.device_path()));
    fw.install_protocol(h, EFI_LOAD_FILE2_PROTOCOL_GUID, provider.protocol());
  }
  void TearDown() override {
    for (const std::string& p : fw.problems()) ADD_FAILURE() << p;
    for (const std::string& p : volume.problems) ADD_FAILURE() << p;
  }
  std::string console() const { return narrow(fw.output_text()); }
  FakeFirmware fw;
  FakeVolume volume;
  FakeInitrdProvider provider;
};

TEST_F(Road, FileTreeAndRamdiskReachTheKernelsTree) {
  reentered regs{};
  try {
    uefi_image_entry(fw.image_handle(), fw.table());
    // Reached only if the entry returns, which a boot that works does not do.
    FAIL() << "the road came back: " << console();
  } catch (const reentered& r) {
    regs = r;
  }
  const std::string out = console();
  // Searched for and not compared whole, as the rest of the road prints messages too.
  EXPECT_NE(out.find("EFI stub: Using DTB from command line\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("EFI stub: Loaded initrd from MOVRA_EFI_INITRD_MEDIA_GUID device path\r\n"),
            std::string::npos)
      << out;

  const void* tree = reinterpret_cast<const void*>(static_cast<uintptr_t>(regs.tree));
  ASSERT_EQ(fdt_check_header(tree), 0);
  // The property comes from the file alone, so it shows that the kernel's tree was built from that
  // file.
  EXPECT_STREQ(static_cast<const char*>(fdt_getprop(tree, 0, "model", nullptr)), "file board");
  const int chosen = fdt_path_offset(tree, "/chosen");
  const void* start = fdt_getprop(tree, chosen, "movra,initrd-start", nullptr);
  const void* end = fdt_getprop(tree, chosen, "movra,initrd-end", nullptr);
  ASSERT_NE(start, nullptr);
  ASSERT_NE(end, nullptr);
  // The end is the address after the last byte, so the difference is the size itself.
  EXPECT_EQ(be64_at(end) - be64_at(start), 5000u);
  const auto* ramdisk = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(be64_at(start)));
  EXPECT_EQ(std::vector<uint8_t>(ramdisk, ramdisk + 5000), provider.contents);
}

// A ramdisk that fails to load does not stop the boot, unlike a tree file that fails. The tree
// must then carry neither address, or the kernel would look for a ramdisk in pages that were given
// back.
TEST_F(Road, RamdiskThatLoadsNothingIsReportedAndTheBootGoesOnWithout) {
  provider.reports_nothing = true;
  reentered regs{};
  try {
    uefi_image_entry(fw.image_handle(), fw.table());
    FAIL() << "the road came back: " << console();
  } catch (const reentered& r) {
    regs = r;
  }
  const std::string out = console();
  EXPECT_NE(out.find("EFI stub: ERROR: Failed to load initrd!\r\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Loaded initrd"), std::string::npos) << out;
  const void* tree = reinterpret_cast<const void*>(static_cast<uintptr_t>(regs.tree));
  const int chosen = fdt_path_offset(tree, "/chosen");
  // A missing node has to stop the test: fdt_getprop returns null for a negative offset as well,
  // and the two checks below would pass without showing anything.
  ASSERT_GE(chosen, 0);
  EXPECT_EQ(fdt_getprop(tree, chosen, "movra,initrd-start", nullptr), nullptr);
  EXPECT_EQ(fdt_getprop(tree, chosen, "movra,initrd-end", nullptr), nullptr);
  // The pages it was loaded into went back before the exit.
  ASSERT_EQ(provider.calls.size(), 2u);
  // The first call is the size query without a buffer, so the second one tells where the pages
  // were.
  const auto loaded_at = reinterpret_cast<uintptr_t>(provider.calls[1].buffer);
  for (const auto& run : fw.page_allocations()) EXPECT_NE(run.address, loaded_at);
}

TEST_F(Road, TreeFileThatCannotBeReadEndsTheRoadWithNothingLeft) {
  // A frame buffer, so that the screen information table exists by then.
  gfx::FakeGop gop({gfx::bgr(800, 600)}, 0);
  fw.install_protocol(fw.add_handle(), EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop.protocol);
  shape_road_ram(fw);
  // Two files: the first is read into pages of the loader's before the
  // second fails.
  volume.files[u"boot\\second.dtb"] = {0xd0, 0x0d};
  volume.read_fails[u"boot\\second.dtb"] = EFI_DEVICE_ERROR;
  fw.set_load_options(u"dtb=/boot/board.dtb dtb=boot/second.dtb");
  EFI_STATUS status = 0;
  try {
    status = uefi_image_entry(fw.image_handle(), fw.table());
  } catch (const reentered&) {
    FAIL() << "branched without a device tree: " << console();
  }
  // A failed tree file ends the road with the loader's own status; failures after the ramdisk come
  // back as EFI_LOAD_ERROR in the tests below.
  EXPECT_EQ(status, EFI_DEVICE_ERROR);
  // Compared whole: neither the command line tree nor a ramdisk may be announced.
  EXPECT_EQ(console(),
            "EFI stub: Entering in SVC mode with MMU enabled\r\n"
            "EFI stub: Booting Movra Kernel...\r\n"
            "EFI stub: ERROR: Failed to read file\r\n"
            "EFI stub: ERROR: Failed to load device tree!\r\n");
  EXPECT_FALSE(fw.boot_services_exited());
  EXPECT_EQ(volume.opened.size(), 2u);
  // The tree is loaded before the ramdisk, so a failure there has no ramdisk to undo.
  EXPECT_EQ(provider.calls.size(), 0u) << "no ramdisk after the failure";
  // The kernel region, the file pages, the screen information and the
  // command line are given back; only the CPU state table stays.
  EXPECT_TRUE(fw.page_allocations().empty());
  EXPECT_EQ(fw.configuration_table(MOVRA_SCREEN_INFO_TABLE_GUID), nullptr);
  EXPECT_NE(fw.configuration_table(MOVRA_CPU_STATE_TABLE_GUID), nullptr);
  EXPECT_EQ(fw.configuration_table_count(), 1u);
  EXPECT_EQ(fw.pool_blocks().size(), 1u);
  EXPECT_EQ(volume.open_files() + volume.open_volumes(), 0);
}

TEST_F(Road, TreeFileWithALoopingPropertyIsAnInvalidHeader) {
  // /chosen's one property with a length that brings the library's step
  // back to its own tag: before, the boot hung after "Exiting boot
  // services...". Now it ends as any invalid file tree does.
  std::vector<uint8_t> looping(1024);
  ASSERT_EQ(fdt_create_empty_tree(looping.data(), looping.size()), 0);
  ASSERT_EQ(fdt_setprop_string(looping.data(), 0, "model", "file board"), 0);
  const int node = fdt_add_subnode(looping.data(), 0, "chosen");
  ASSERT_GE(node, 0);
  ASSERT_EQ(fdt_setprop_u32(looping.data(), node, "movra,marker", 1), 0);
  ASSERT_EQ(fdt_pack(looping.data()), 0);
  looping.resize(fdt_totalsize(looping.data()));
  // Looked up while the tree is still sound, since the library could not walk it once the length
  // is changed.
  const int prop =
      fdt_first_property_offset(looping.data(), fdt_path_offset(looping.data(), "/chosen"));
  ASSERT_GE(prop, 0);
  // The offset counts from the start of the structure block, and the length follows the property's
  // 4-byte tag.
  uint8_t* length = looping.data() + fdt_off_dt_struct(looping.data()) + prop + 4;
  // Big-endian for 2^32 - 12. A property's tag, length and name offset take 12 bytes, so 12 plus
  // this length wraps to 0 and the next tag is the same one again.
  const uint8_t loop[] = {0xff, 0xff, 0xff, 0xf4};
  memcpy(length, loop, sizeof loop);
  volume.files[u"boot\\board.dtb"] = looping;

  EFI_STATUS status = 0;
  try {
    status = uefi_image_entry(fw.image_handle(), fw.table());
  } catch (const reentered&) {
    FAIL() << "branched with a tree the library cannot walk: " << console();
  }
  EXPECT_EQ(status, EFI_LOAD_ERROR);
  const std::string out = console();
  const std::string tail =
      "EFI stub: Exiting boot services...\r\n"
      "EFI stub: ERROR: Device Tree header not valid!\r\n"
      "EFI stub: ERROR: Unable to construct new device tree.\r\n"
      "EFI stub: ERROR: Failed to update FDT and exit boot services\r\n";
  // Guards the subtraction below: with a shorter output it would wrap, and substr would throw
  // instead of showing the text.
  ASSERT_GE(out.size(), tail.size()) << out;
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
  // The message about exiting is printed before the tree is checked, so its presence does not mean
  // that boot services have ended.
  EXPECT_FALSE(fw.boot_services_exited());
  // The file's pages, the ramdisk, the kernel region and the new tree are
  // all given back.
  EXPECT_TRUE(fw.page_allocations().empty());
  EXPECT_EQ(volume.open_files() + volume.open_volumes(), 0);
}

TEST(RoadLateFailure, GivesBackTheFileTreeAndTheRamdisk) {
  // A load may report fewer bytes than its size query asked pages for:
  // the pages go back all the same (0 reported: a failed load, given back
  // at once).
  const struct {
    uint32_t query_bytes, reported;
  } cases[] = {{5000, 5000}, {40000, 100}, {40000, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.query_bytes << " queried, " << c.reported << " reported");
    // The road runs once for each row within this one test, so the globals are reset here and not
    // in a fixture.
    reset_road_globals();
    FakeFirmware local;
    FakeVolume vol;
    vol.files[u"boot\\board.dtb"] = board_tree();
    local.install_protocol(local.loaded_image().DeviceHandle,
                           EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, vol.protocol());
    local.set_load_options(u"dtb=/boot/board.dtb");
    FakeInitrdProvider p;
    p.contents.assign(c.query_bytes, 0x42);
    p.reported_load_bytes = c.reported;
    // A count of 0 needs its own switch in the provider, as in the loader's own tests.
    p.reports_nothing = c.reported == 0;
    EFI_HANDLE h = local.add_handle();
    local.install_protocol(h, EFI_DEVICE_PATH_PROTOCOL_GUID, const_cast<uint8_t*>(p.device_path()));
    local.install_protocol(h, EFI_LOAD_FILE2_PROTOCOL_GUID, p.protocol());
    // Fails on each call, so trying again cannot save the boot.
    local.fail_always(Service::ExitBootServices, EFI_DEVICE_ERROR);
    EFI_STATUS status = 0;
    try {
      status = uefi_image_entry(local.image_handle(), local.table());
    } catch (const reentered&) {
      FAIL() << "branched although boot services were not left";
    }
    EXPECT_EQ(status, EFI_LOAD_ERROR);
    EXPECT_EQ(p.calls.size(), 2u) << "the ramdisk was loaded before the failure";
    const std::string out = narrow(local.output_text());
    // Exactly one of the two messages appears: 100 bytes out of 40000 still count as a loaded
    // ramdisk, 0 bytes as a failed one.
    EXPECT_EQ(out.find("Loaded initrd") != std::string::npos, c.reported != 0) << out;
    EXPECT_EQ(out.find("ERROR: Failed to load initrd!") != std::string::npos, c.reported == 0)
        << out;
    EXPECT_EQ(vol.opened.size(), 1u);
    // 40000 bytes were given 10 pages, and a release by the 100 reported would return just one of
    // them. The text after it is evaluated only when the check fails, so front() is not called on
    // an empty list.
    EXPECT_TRUE(local.page_allocations().empty())
        << local.page_allocations().size() << " page runs left, the first of "
        << local.page_allocations().front().pages << " pages";
    EXPECT_EQ(vol.open_files() + vol.open_volumes(), 0);
    for (const std::string& problem : local.problems()) ADD_FAILURE() << problem;
    for (const std::string& problem : vol.problems) ADD_FAILURE() << problem;
  }
}

}  // namespace
