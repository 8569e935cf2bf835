// The graphics step inside the whole UEFI road: the command line's request
// reaches it, the table stays for the kernel proper on success and is
// removed again when a later step fails.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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
using fake::Service;


// Called at both ends of each test because the request outlives a run. A failed ASSERT returns
// before the closing call, so the opening one must not rely on it.
void reset_globals() {
  reset_road_globals();
  video_request = {};
}

// True means the entry point ended by throwing reentered, false that it returned. On a throw the
// assignment never completes, so *status keeps the caller's value and says nothing about the
// outcome.
bool run(FakeFirmware& fw, EFI_STATUS* status) {
  try {
    *status = uefi_image_entry(fw.image_handle(), fw.table());
  } catch (const reentered&) {
    return true;
  }
  return false;
}

TEST(GraphicsRoad, RequestedModeIsDescribedForTheKernel) {
  reset_globals();
  FakeFirmware fw;
  shape_road_ram(fw);
  // The output starts in mode 0, so the 1024x768-rgb request below can only be met by switching to
  // mode 1. The scan line of 1056 pixels is wider than the picture, which keeps stride and width
  // apart in the record.
  gfx::FakeGop gop({gfx::bgr(800, 600), gfx::rgb(1024, 768, 1056)}, 0, 0x10000000u);
  fw.install_protocol(fw.add_handle(), EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop.protocol);
  fw.set_load_options(u"console=ttyAMA0 video=efifb:1024x768-rgb");
  EFI_STATUS status = 0;
  ASSERT_TRUE(run(fw, &status)) << std::hex << status;
  EXPECT_EQ(gop.set_modes, std::vector<uint32_t>{1});
  const auto* record =
      static_cast<const uint8_t*>(fw.configuration_table(MOVRA_SCREEN_INFO_TABLE_GUID));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(fw.pool_blocks_of_type(EfiRuntimeServicesData), 1u);
  EXPECT_EQ(record[0x0f], 0x70);
  // Fields are read byte by byte, low byte first: 1024 is 0x0400, so 0x00 then 0x04.
  EXPECT_EQ(record[0x12] | record[0x13] << 8, 1024);
  // The stride is in bytes and comes from the scan line: 1056 * 4 = 4224, where the visible width
  // would give 4096.
  EXPECT_EQ(record[0x24] | record[0x25] << 8, 1056 * 4);
  EXPECT_EQ(record[0x26], 8);
  EXPECT_EQ(record[0x27], 0) << "red at bit 0: the rgb mode";
  EXPECT_EQ(fw.pool_blocks_of_type(EfiBootServicesData), 0u) << "mode records freed";
  for (const std::string& p : fw.problems()) ADD_FAILURE() << p;
  reset_globals();
}

// An output that loses its mode record in the switch: no frame buffer is
// left to describe.
EFI_STATUS set_mode_losing_the_record(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, uint32_t number) {
  const EFI_STATUS status = gfx::FakeGop::set_mode(self, number);
  // The pointer is cleared only after the real switch, whose status is passed on, so the caller
  // sees the loss only by looking at Mode again.
  self->Mode = nullptr;
  return status;
}

TEST(GraphicsRoad, OutputLeftWithoutAModeAfterTheSwitchGivesNoTableAndBoots) {
  reset_globals();
  FakeFirmware fw;
  shape_road_ram(fw);
  gfx::FakeGop gop({gfx::bgr(800, 600), gfx::rgb(1024, 768)}, 0);
  gop.protocol.SetMode = set_mode_losing_the_record;
  fw.install_protocol(fw.add_handle(), EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop.protocol);
  fw.set_load_options(u"video=efifb:mode=1");
  EFI_STATUS status = 0;
  ASSERT_TRUE(run(fw, &status)) << std::hex << status;
  EXPECT_EQ(gop.set_modes, std::vector<uint32_t>{1});
  EXPECT_EQ(fw.configuration_table(MOVRA_SCREEN_INFO_TABLE_GUID), nullptr);
  EXPECT_EQ(fw.pool_blocks_of_type(EfiRuntimeServicesData), 0u);
  EXPECT_EQ(fw.pool_blocks_of_type(EfiBootServicesData), 0u) << "mode records freed";
  for (const std::string& p : fw.problems()) ADD_FAILURE() << p;
  reset_globals();
}

TEST(GraphicsRoad, LaterFailureRemovesTheTable) {
  reset_globals();
  FakeFirmware fw;
  shape_road_ram(fw);
  gfx::FakeGop gop({gfx::bgr(800, 600)}, 0);
  fw.install_protocol(fw.add_handle(), EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop.protocol);
  // Page allocations fail from the start while pool allocations still work, and the screen table
  // lives in pool memory.
  fw.fail_always(Service::AllocatePages, EFI_OUT_OF_RESOURCES);  // no kernel region
  EFI_STATUS status = 0;
  ASSERT_FALSE(run(fw, &status));
  EXPECT_NE(status, EFI_SUCCESS);
  EXPECT_EQ(fw.configuration_table(MOVRA_SCREEN_INFO_TABLE_GUID), nullptr);
  // Removing the table takes two steps: the configuration entry goes, and its pool block is freed
  // too.
  EXPECT_EQ(fw.pool_blocks_of_type(EfiRuntimeServicesData), 0u);
  EXPECT_NE(fw.configuration_table(MOVRA_CPU_STATE_TABLE_GUID), nullptr) << "this one stays";
  for (const std::string& p : fw.problems()) ADD_FAILURE() << p;
  reset_globals();
}

}  // namespace
