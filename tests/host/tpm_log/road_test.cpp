// The event log table on the whole UEFI road: installed before the exit,
// and kept, with its pool block, when a later step fails.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/host/support/cpu_regs_seam.h"
#include "tests/host/support/fake_firmware.h"
#include "tests/host/support/road_globals.h"
#include "tests/host/support/reentry_seam.h"
#include "uefi/cmdline.h"
#include "uefi/console/console.h"
#include "uefi/cpu_state.h"
#include "uefi/entry.h"
#include "uefi/fdt/device_tree.h"
#include "uefi/tpm_log.h"

namespace {

using fake::FakeFirmware;
using fake::Service;

// A SHA-1 log of two events, as a TCG2 protocol hands it over.
struct Sha1Log {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(2 * 32 + 6, 0x21);
  EFI_TCG2_PROTOCOL protocol{};
  Sha1Log() {
    // The data size fields sit at 28 and 63: each event is a 32-byte header plus 3 data bytes, so
    // the second starts at 35 and the log ends at 70.
    for (size_t at : {size_t{28}, size_t{35 + 28}}) {
      bytes[at] = 3;  // data size 3, the other three bytes zero
      bytes[at + 1] = bytes[at + 2] = bytes[at + 3] = 0;
    }
    protocol.GetEventLog = get_event_log;
  }
  // The callback ignores its protocol argument and finds the log here, so this must be set before
  // the road runs.
  static Sha1Log* current;
  static EFI_STATUS get_event_log(EFI_TCG2_PROTOCOL*, uint32_t format, EFI_PHYSICAL_ADDRESS* location,
                                  EFI_PHYSICAL_ADDRESS* last, BOOLEAN*) {
    // Refusing every other format leaves the SHA-1 log as the only one on offer.
    if (format != EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2) return EFI_UNSUPPORTED;
    *location = reinterpret_cast<uintptr_t>(current->bytes.data());
    *last = *location + 35;
    return EFI_SUCCESS;
  }
};
Sha1Log* Sha1Log::current = nullptr;

// True when the road reached the kernel branch, false when the entry point returned; any other
// exception passes through to the test.
bool run_road(FakeFirmware& fw) {
  try {
    uefi_image_entry(fw.image_handle(), fw.table());
  } catch (const reentered&) {
    return true;
  }
  return false;
}

TEST(EventLogOnTheRoad, InstalledForTheKernelAndKeptAfterAFailedExit) {
  for (bool exit_fails : {false, true}) {
    SCOPED_TRACE(exit_fails ? "exit fails" : "exit succeeds");
    FakeFirmware fw;
    reset_road_globals();
    Sha1Log log;
    Sha1Log::current = &log;
    fw.install_protocol(fw.add_handle(), EFI_TCG2_PROTOCOL_GUID, &log.protocol);
    // Fails every call, so a repeated exit attempt cannot succeed either.
    if (exit_fails) fw.fail_always(Service::ExitBootServices, EFI_DEVICE_ERROR);

    EXPECT_EQ(run_road(fw), !exit_fails);
    const uint8_t* table =
        static_cast<const uint8_t*>(fw.configuration_table(MOVRA_TPM_EVENT_LOG_TABLE_GUID));
    ASSERT_NE(table, nullptr);
    // The low byte of the size field is enough, as 70 fits in it.
    EXPECT_EQ(table[0], log.bytes.size());
    EXPECT_EQ(table[8], 1);
    EXPECT_EQ(std::vector<uint8_t>(table + 9, table + 9 + log.bytes.size()), log.bytes);
    // The block must be 82 bytes: 9 before the log, 70 of log and 3 after it.
    bool pool_block = false;
    for (const fake::PoolBlock& b : fw.pool_blocks())
      pool_block = pool_block || (b.address == table && b.size == log.bytes.size() + 12);
    EXPECT_TRUE(pool_block);
    // A failed exit must give back the pages the road allocated, though the table's pool block
    // stays.
    if (exit_fails) {
      EXPECT_TRUE(fw.page_allocations().empty());
    }
    // Also catches boot-service calls made after a successful exit.
    for (const std::string& p : fw.problems()) ADD_FAILURE() << p;
  }
}

}  // namespace
