// The road tests' shared reset: every global the road reads or writes,
// changed, comes back to the value it had when the program was loaded.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/host/support/cpu_regs_seam.h"
#include "tests/host/support/road_globals.h"
#include "uefi/cmdline.h"
#include "uefi/console/console.h"
#include "uefi/cpu_state.h"
#include "uefi/fdt/device_tree.h"
#include "uefi/graphics.h"

namespace {

struct RoadGlobals {
  int32_t console_threshold;
  uint8_t opt_nokaslr, opt_efi_cleared, opt_noinitrd, opt_nochunk, skip_virtual_map,
      opt_disable_early_pci_dma, keep_flat_runtime_map;
  uint64_t runtime_virtual_base;
  video_request_record video_request;
  cpu_state_record* cpu_state;
};

RoadGlobals read_globals() {
  RoadGlobals g{};
  g.console_threshold = console_threshold;
  g.opt_nokaslr = opt_nokaslr;
  g.opt_efi_cleared = opt_efi_cleared;
  g.opt_noinitrd = opt_noinitrd;
  g.opt_nochunk = opt_nochunk;
  g.skip_virtual_map = skip_virtual_map;
  g.opt_disable_early_pci_dma = opt_disable_early_pci_dma;
  g.keep_flat_runtime_map = keep_flat_runtime_map;
  g.runtime_virtual_base = runtime_virtual_base;
  g.video_request = video_request;
  g.cpu_state = cpu_state;
  return g;
}

// The road's globals are constant-initialised data: read here, before main,
// they still hold the image's load-time values.
const RoadGlobals kAtLoad = read_globals();

TEST(RoadGlobals, ResetBringsBackEveryLoadTimeValue) {
  cpu_regs_seam_reset();
  const cpu_regs_seam_state seam_default = cpu_regs_seam;

  cpu_state_record record{};
  console_threshold = kAtLoad.console_threshold + 3;
  opt_nokaslr = !kAtLoad.opt_nokaslr;
  opt_efi_cleared = !kAtLoad.opt_efi_cleared;
  opt_noinitrd = !kAtLoad.opt_noinitrd;
  opt_nochunk = !kAtLoad.opt_nochunk;
  skip_virtual_map = !kAtLoad.skip_virtual_map;
  opt_disable_early_pci_dma = !kAtLoad.opt_disable_early_pci_dma;
  keep_flat_runtime_map = !kAtLoad.keep_flat_runtime_map;
  runtime_virtual_base = kAtLoad.runtime_virtual_base + 0x1000;
  video_request = {VIDEO_REQUEST_RESOLUTION, 800, 600, 1, 32};
  cpu_state = &record;
  cpu_regs_seam.cpsr ^= 0x1f;
  cpu_regs_seam.sctlr ^= 1;
  cpu_regs_seam.hsctlr ^= 1;
  cpu_regs_seam.id_mmfr0 ^= 0xf;
  cpu_regs_seam.hsctlr_reads += 2;
  cpu_regs_seam.sctlr_reads += 3;

  reset_road_globals();

  const RoadGlobals now = read_globals();
  EXPECT_EQ(now.console_threshold, kAtLoad.console_threshold);
  EXPECT_EQ(now.opt_nokaslr, kAtLoad.opt_nokaslr);
  EXPECT_EQ(now.opt_efi_cleared, kAtLoad.opt_efi_cleared);
  EXPECT_EQ(now.opt_noinitrd, kAtLoad.opt_noinitrd);
  EXPECT_EQ(now.opt_nochunk, kAtLoad.opt_nochunk);
  EXPECT_EQ(now.skip_virtual_map, kAtLoad.skip_virtual_map);
  EXPECT_EQ(now.opt_disable_early_pci_dma, kAtLoad.opt_disable_early_pci_dma);
  EXPECT_EQ(now.keep_flat_runtime_map, kAtLoad.keep_flat_runtime_map);
  EXPECT_EQ(now.runtime_virtual_base, kAtLoad.runtime_virtual_base);
  EXPECT_EQ(now.video_request.kind, kAtLoad.video_request.kind);
  EXPECT_EQ(now.video_request.mode_or_width, kAtLoad.video_request.mode_or_width);
  EXPECT_EQ(now.video_request.height, kAtLoad.video_request.height);
  EXPECT_EQ(now.video_request.pixel_format, kAtLoad.video_request.pixel_format);
  EXPECT_EQ(now.video_request.depth, kAtLoad.video_request.depth);
  EXPECT_EQ(now.cpu_state, kAtLoad.cpu_state);
  EXPECT_EQ(std::memcmp(&cpu_regs_seam, &seam_default, sizeof seam_default), 0)
      << "the processor seam keeps a test's register values";
}

}  // namespace
