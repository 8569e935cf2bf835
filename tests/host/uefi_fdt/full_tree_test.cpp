// The new tree at the edge of its 2 MiB: a write that no longer fits must
// end the construction before boot services are left, never hand the
// kernel proper a tree with old or missing values. And the held size of an
// old tree exactly at a header's worth of bytes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/host/support/fake_firmware.h"
#include "tests/host/uefi_fdt/tree_util.h"
#include "uefi/cmdline.h"
#include "uefi/console/console.h"
#include "uefi/fdt/device_tree.h"

namespace {

using fake::FakeFirmware;
using fake::Service;
using fake::shown_lines;
using namespace tree_util;

void* at(uint32_t address) { return reinterpret_cast<void*>(static_cast<uintptr_t>(address)); }

class FullNewTree : public testing::Test {
 protected:
  void SetUp() override {
    reset_flags();
    console_threshold = 7;
  }
  void TearDown() override { reset_flags(); }
  static void reset_flags() {
    skip_virtual_map = 0;
    keep_flat_runtime_map = 0;
    opt_disable_early_pci_dma = 0;
  }

  // Whatever stopped the construction, the road can still turn back.
  static void expect_stopped_before_the_exit(FakeFirmware& fw, EFI_STATUS status) {
    EXPECT_EQ(status, EFI_LOAD_ERROR);
    EXPECT_EQ(shown_lines(fw),
              (std::vector<std::string>{"EFI stub: Exiting boot services...",
                                        "EFI stub: ERROR: Unable to construct new device tree."}));
    EXPECT_EQ(fw.calls(Service::GetMemoryMap), 1u) << "only the first map read";
    EXPECT_EQ(fw.calls(Service::ExitBootServices), 0u);
    EXPECT_FALSE(fw.boot_services_exited());
    EXPECT_TRUE(fw.page_allocations().empty());
    EXPECT_TRUE(fw.pool_blocks().empty());
    for (const std::string& p : fw.problems()) ADD_FAILURE() << p;
  }
};

TEST_F(FullNewTree, CommandLineThatNoLongerFitsFailsRatherThanKeepTheOldWords) {
  // About 400 bytes are free: room for the placeholders, not for 1,000
  // bytes of command line in place of "old words".
  const std::vector<uint8_t> old = tree_leaving(400, false);
  const std::string long_line(999, 'w');
  const struct {
    const char* what;
    const char* command_line;
    bool fits;
  } cases[] = {
      {"1,000 bytes", long_line.c_str(), false},
      {"a few words", "new words", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFirmware fw;
    uint32_t new_tree = 0;
    const EFI_STATUS status = finalize_tree_and_exit(
        fw.image_handle(), &new_tree, 0, 0, c.command_line, old.data(),
        static_cast<uint32_t>(old.size()));
    if (!c.fits) {
      expect_stopped_before_the_exit(fw, status);
      continue;
    }
    ASSERT_EQ(status, EFI_SUCCESS);
    EXPECT_TRUE(fw.boot_services_exited());
    EXPECT_EQ(prop_string(at(new_tree), "/chosen", "bootargs"), c.command_line);
  }
}

TEST_F(FullNewTree, NoRoomForTheSystemTableStopsBeforeTheExit) {
  // 24 free bytes hold neither the system-table property nor its name.
  // With the four memory-map properties already there, their writes only
  // replace values of the same size, so the system table's is the one
  // write that fails.
  const struct {
    const char* what;
    uint32_t spare;
    bool with_map_properties, fits;
  } cases[] = {
      {"24 bytes, no map properties yet", 24, false, false},
      {"24 bytes, map properties already there", 24, true, false},
      {"48 bytes, map properties already there", 48, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> old = tree_leaving(c.spare, c.with_map_properties);
    FakeFirmware fw;
    uint32_t new_tree = 0;
    const EFI_STATUS status = finalize_tree_and_exit(fw.image_handle(), &new_tree, 0, 0, "",
                                                     old.data(), static_cast<uint32_t>(old.size()));
    if (!c.fits) {
      expect_stopped_before_the_exit(fw, status);
      continue;
    }
    ASSERT_EQ(status, EFI_SUCCESS);
    EXPECT_TRUE(fw.boot_services_exited());
    EXPECT_EQ(prop64(at(new_tree), "/chosen", "movra,uefi-system-table"),
              reinterpret_cast<uintptr_t>(fw.table()));
    EXPECT_EQ(prop_string(at(new_tree), "/chosen", "bootargs"), "old words");
  }
}

TEST(HeldTreeSize, ExactlyAHeadersWorthIsATruncatedTree) {
  // A "dtb=" run of 40 bytes, the start of a valid tree, alone in a block
  // of that size: the header can be checked, the rest is missing.
  FakeFirmware fw;
  console_threshold = 7;
  const std::vector<uint8_t> whole = make_tree([](void* t) { fdt_add_subnode(t, 0, "chosen"); });
  ASSERT_GT(whole.size(), sizeof(fdt_header));
  std::unique_ptr<uint8_t[]> run(new uint8_t[sizeof(fdt_header)]);
  std::copy(whole.begin(), whole.begin() + sizeof(fdt_header), run.get());
  std::vector<uint8_t> pages(NEW_TREE_BYTES);
  EXPECT_EQ(fill_chosen_node(pages.data(), run.get(), sizeof(fdt_header), "a", 0, 0),
            EFI_LOAD_ERROR);
  EXPECT_EQ(shown_lines(fw), std::vector<std::string>{"EFI stub: ERROR: Truncated device tree! foo!"});
  for (const std::string& p : fw.problems()) ADD_FAILURE() << p;
}

}  // namespace
