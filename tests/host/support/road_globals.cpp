/*
 * Gives tests a known start: one function overwrites the globals with fixed values, the other
 * claims the bottom of the fake RAM as firmware-held.
 */
#include "tests/host/support/road_globals.h"

#include "tests/host/support/cpu_regs_seam.h"
#include "uefi/cmdline.h"
#include "uefi/console/console.h"
#include "uefi/cpu_state.h"
#include "uefi/fdt/device_tree.h"
#include "uefi/graphics.h"

void reset_road_globals() {
  cpu_regs_seam_reset();
  console_threshold = 7;
  opt_nokaslr = 1;
  opt_efi_cleared = 0;
  opt_noinitrd = 0;
  opt_nochunk = 0;
  skip_virtual_map = 0;
  opt_disable_early_pci_dma = 0;
  keep_flat_runtime_map = 0;
  runtime_virtual_base = 0x20000000;
  video_request = {};
  cpu_state = nullptr;
}

uint32_t shape_road_ram(fake::FakeFirmware& fw) {
  constexpr uint32_t MIB = 1u << 20;
  const uint32_t ram = static_cast<uint32_t>(fw.ram_base());
  // Rounds ram + 4 MiB up to 2 MiB; the - 1 keeps an aligned sum unchanged: 0x10000000 gives
  // 0x10400000, 0x10001000 gives 0x10600000.
  const uint32_t b = ((ram + 4 * MIB - 1) | (2 * MIB - 1)) + 1;
  fw.add_firmware_allocation(EfiBootServicesData, ram, (b - ram) / 4096);
  return b;
}
