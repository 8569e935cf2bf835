// Processor state record, the long-descriptor check and the configuration-
// table lookup, against the fake firmware and the register seam.
#include <gtest/gtest.h>

#include <string>

#include "tests/host/support/cpu_regs_seam.h"
#include "tests/host/support/fake_firmware.h"
#include "uefi/console/console.h"
#include "uefi/cpu_state.h"

namespace {

using fake::FakeFirmware;
using fake::Service;

constexpr uint32_t MMFR0_VMSA7 = 0x10201105;  // a Cortex-A15 value: VMSA field 5

// Units from 0x80 up become '?', so a non-ASCII unit is not cut down to a byte that might match by
// chance.
std::string narrow(const std::u16string& units) {
  std::string out;
  for (char16_t u : units) out += u < 0x80 ? static_cast<char>(u) : '?';
  return out;
}

// The register seam, the console threshold and cpu_state are globals that outlive a test, so SetUp
// puts them back each time. Tests that set no registers rely on the seam's reset values, which
// read as SVC mode with the MMU on.
class CpuState : public ::testing::Test {
 protected:
  void SetUp() override {
    cpu_regs_seam_reset();
    console_threshold = 7;
    cpu_state = nullptr;
  }
  void TearDown() override { EXPECT_TRUE(fw.problems().empty()) << fw.problems().front(); }
  std::string console() const { return narrow(fw.output_text()); }
  FakeFirmware fw;
};

struct ModeCase {
  uint32_t cpsr, sctlr, hsctlr;
  const char* line;
  bool control_from_hsctlr;
};

// The mode is the low five bits of CPSR: 0x600001da gives 0x1a, HYP, and 0x600001d3 gives 0x13,
// SVC. The MMU state is bit 0 of the control register. SCTLR and HSCTLR differ in that bit in each
// row, so reading the wrong one changes the printed line.
TEST(CpuStateTable, ReportsModeAndMmuFromTheRegisterOfTheEntryMode) {
  const ModeCase cases[] = {
      {0x600001da, 0x00c50878, 0x30c51835, "Entering in HYP mode with MMU enabled", true},
      // HSCTLR.M clear while SCTLR.M is set: the hypervisor's register counts.
      {0x000001da, 0x00c5187d, 0x30c51834, "Entering in HYP mode with MMU disabled", true},
      {0x600001d3, 0x00c50878, 0x30c51835, "Entering in SVC mode with MMU disabled", false},
      {0x600001d3, 0x00c5187d, 0x00000000, "Entering in SVC mode with MMU enabled", false},
      // System mode (and any mode other than 0x1a) reads as SVC with SCTLR.
      {0x000001df, 0x00c5187d, 0x30c51834, "Entering in SVC mode with MMU enabled", false},
      {0x00000010, 0x00000000, 0x30c51835, "Entering in SVC mode with MMU disabled", false},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.line);
    FakeFirmware local;
    console_threshold = 7;
    cpu_regs_seam_reset();
    cpu_regs_seam.cpsr = c.cpsr;
    cpu_regs_seam.sctlr = c.sctlr;
    cpu_regs_seam.hsctlr = c.hsctlr;
    cpu_state = nullptr;
    ASSERT_EQ(record_cpu_state_and_check_lpae(), EFI_SUCCESS);
    EXPECT_EQ(narrow(local.output_text()), std::string("EFI stub: ") + c.line + "\r\n");
    ASSERT_NE(cpu_state, nullptr);
    EXPECT_EQ(cpu_state->entry_cpsr, c.cpsr);
    EXPECT_EQ(cpu_state->entry_control, c.control_from_hsctlr ? c.hsctlr : c.sctlr);
    // HSCTLR is undefined outside hypervisor mode: it must not be read there.
    EXPECT_EQ(cpu_regs_seam.hsctlr_reads, c.control_from_hsctlr ? 1 : 0);
    // The installed table is the record itself, not a copy, so what is written to cpu_state later
    // is visible through the configuration table.
    EXPECT_EQ(local.configuration_table(MOVRA_CPU_STATE_TABLE_GUID), cpu_state);
    EXPECT_TRUE(local.problems().empty());
  }
}

TEST(CpuStateTable, AcceptsOnlyVmsaFieldsFiveToSeven) {
  const struct {
    uint32_t field;
    bool accepted;
  } cases[] = {{0, false}, {4, false}, {5, true}, {6, true}, {7, true}, {8, false}, {15, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    FakeFirmware local;
    console_threshold = 7;
    cpu_regs_seam_reset();
    // Only bits 3:0 count; the other fields are set to show they are ignored.
    cpu_regs_seam.id_mmfr0 = 0xfffffff0u | c.field;
    cpu_state = nullptr;
    const EFI_STATUS status = record_cpu_state_and_check_lpae();
    const std::string text = narrow(local.output_text());
    // The mode line comes first in accepted and rejected cases alike; the refusal follows it.
    EXPECT_EQ(text.find("EFI stub: Entering in SVC mode with MMU enabled\r\n"), 0u);
    if (c.accepted) {
      EXPECT_EQ(status, EFI_SUCCESS);
      EXPECT_EQ(text.find("ERROR"), std::string::npos);
      EXPECT_NE(local.configuration_table(MOVRA_CPU_STATE_TABLE_GUID), nullptr);
      EXPECT_EQ(local.pool_blocks_of_type(EfiLoaderData), 1u);
      // Sixteen bytes hold four 32-bit words: CPSR and control register, at entry and at exit.
      EXPECT_EQ(local.pool_blocks().front().size, 16u);
    } else {
      EXPECT_EQ(status, EFI_UNSUPPORTED);
      EXPECT_NE(text.find("EFI stub: ERROR: This LPAE kernel is not supported by your CPU\r\n"),
                std::string::npos);
      EXPECT_EQ(local.configuration_table(MOVRA_CPU_STATE_TABLE_GUID), nullptr);
      EXPECT_TRUE(local.pool_blocks().empty());
    }
    EXPECT_TRUE(local.problems().empty());
  }
}

// The allocation comes before the install, so when it fails the status is passed on unchanged and
// no install is attempted.
TEST_F(CpuState, PoolFailureIsReturnedWithItsMessage) {
  fw.fail_nth(Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(record_cpu_state_and_check_lpae(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(console(),
            "EFI stub: Entering in SVC mode with MMU enabled\r\n"
            "EFI stub: ERROR: allocate_pool() failed\r\n");
  EXPECT_EQ(fw.calls(Service::InstallConfigurationTable), 0u);
  EXPECT_TRUE(fw.pool_blocks().empty());
}

// The record already exists when the install fails, so it has to be freed before the error is
// returned, or the pool block would stay behind.
TEST_F(CpuState, InstallFailureFreesTheRecord) {
  fw.fail_nth(Service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(record_cpu_state_and_check_lpae(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(console(),
            "EFI stub: Entering in SVC mode with MMU enabled\r\n"
            "EFI stub: ERROR: install_configuration_table() failed\r\n");
  EXPECT_TRUE(fw.pool_blocks().empty());
  EXPECT_EQ(fw.configuration_table(MOVRA_CPU_STATE_TABLE_GUID), nullptr);
}

// Entry was in SVC mode and the registers then change to HYP, so the exit values must come from a
// new CPSR read and from HSCTLR, while the entry fields keep what was recorded first.
TEST_F(CpuState, ExitStateIsReadAfreshIncludingTheMode) {
  ASSERT_EQ(record_cpu_state_and_check_lpae(), EFI_SUCCESS);
  cpu_regs_seam.cpsr = 0x000001da;
  cpu_regs_seam.hsctlr = 0x30c50830;
  // Boot services are gone once ExitBootServices has succeeded, so the function may read registers
  // and write the existing record but must not call the firmware.
  const uint32_t calls_before = fw.boot_service_calls();
  record_cpu_state_after_exit();
  EXPECT_EQ(cpu_state->entry_cpsr, 0x600001d3u);
  EXPECT_EQ(cpu_state->exit_cpsr, 0x000001dau);
  EXPECT_EQ(cpu_state->exit_control, 0x30c50830u);
  EXPECT_EQ(fw.boot_service_calls(), calls_before);

  // Back in SVC mode (the low five bits of 0x200001d3 are 0x13) SCTLR counts again, though HSCTLR
  // still holds 0x30c50830. A second call overwrites the exit fields.
  cpu_regs_seam.cpsr = 0x200001d3;
  cpu_regs_seam.sctlr = 0x00c50078;
  record_cpu_state_after_exit();
  EXPECT_EQ(cpu_state->exit_cpsr, 0x200001d3u);
  EXPECT_EQ(cpu_state->exit_control, 0x00c50078u);
}

TEST_F(CpuState, ConfigurationTableLookup) {
  EFI_GUID wanted = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
  EXPECT_EQ(find_configuration_table(wanted), nullptr) << "no entry at all";

  // Each near miss differs from the wanted GUID by one bit, in its first field or its last byte,
  // so a comparison that leaves out either end would match wrongly.
  EFI_GUID last_byte_differs = wanted;
  last_byte_differs.Data4[7] ^= 1;
  EFI_GUID first_byte_differs = wanted;
  first_byte_differs.Data1 ^= 1;
  // Only the addresses matter: they tell which entry was found.
  int a = 0, b = 0, c = 0;
  fw.add_configuration_table(last_byte_differs, &a);
  fw.add_configuration_table(first_byte_differs, &a);
  EXPECT_EQ(find_configuration_table(wanted), nullptr);
  fw.add_configuration_table(wanted, &b);
  EXPECT_EQ(find_configuration_table(wanted), &b);
  EXPECT_EQ(find_configuration_table(last_byte_differs), &a);

  // Two entries under one GUID: the first wins, so the second is invisible.
  // Built by hand since the fake's install keeps GUIDs unique.
  EFI_CONFIGURATION_TABLE entries[3] = {{first_byte_differs, &a}, {wanted, &c}, {wanted, &b}};
  EFI_SYSTEM_TABLE* table = fw.table();
  EFI_CONFIGURATION_TABLE* saved = table->ConfigurationTable;
  const UINTN saved_count = table->NumberOfTableEntries;
  table->ConfigurationTable = entries;
  table->NumberOfTableEntries = 3;
  EXPECT_EQ(find_configuration_table(wanted), &c);
  // The count bounds the walk: the later duplicate is past it.
  table->NumberOfTableEntries = 1;
  EXPECT_EQ(find_configuration_table(wanted), nullptr);
  entries[0] = {wanted, nullptr};
  EXPECT_EQ(find_configuration_table(wanted), nullptr) << "a null VendorTable reads as absent";
  // entries is a local array, so the firmware gets its own table back before the test returns and
  // TearDown runs.
  table->ConfigurationTable = saved;
  table->NumberOfTableEntries = saved_count;
}

}  // namespace
