// Processor state record, large-physical-address check and the lookup of
// firmware configuration tables.
#include "uefi/cpu_state.h"

#include "startup/arm_bits.h"
#include "uefi/console/console.h"

// Fixed places in .data, where the image layout expects them.
__attribute__((section(".data.fixed.cpu_state_table_guid"))) EFI_GUID MOVRA_CPU_STATE_TABLE_GUID = {
    0xef79e4aa, 0x3c3d, 0x4989, {0xb9, 0x02, 0x07, 0xa9, 0x43, 0xe5, 0x50, 0xd2}};
// Non-null only while a record is allocated; both failure paths after the allocation set it back
// to null, which makes record_cpu_state_after_exit() do nothing.
__attribute__((section(".data.fixed.cpu_state"))) cpu_state_record* cpu_state = nullptr;

namespace {

struct control_reading {
  uint32_t cpsr;
  uint32_t control;
  bool hyp;
};

// The control register that governs the current mode's translation.
control_reading read_mode_and_control() {
  control_reading r;
  r.cpsr = read_cpsr();
  // The mode has to be known before the control register is read, because HSCTLR may be read only
  // in hypervisor mode.
  r.hyp = (r.cpsr & PSR_MODE_MASK) == PSR_MODE_HYP;
  r.control = r.hyp ? read_hsctlr() : read_sctlr();
  return r;
}

EFI_BOOT_SERVICES* boot() { return system_table->BootServices; }

}  // namespace

EFI_STATUS record_cpu_state_and_check_lpae() {
  const control_reading entry = read_mode_and_control();
  stub_print("\x01" "6Entering in %s mode with MMU %sabled\n", entry.hyp ? "HYP" : "SVC",
             (entry.control & SCTLR_M) ? "en" : "dis");

  void* record = nullptr;
  EFI_STATUS status = boot()->AllocatePool(EfiLoaderData, sizeof(cpu_state_record), &record);
  if (status != EFI_SUCCESS) {
    stub_print("\x01" "3ERROR: allocate_pool() failed\n");
    return status;
  }
  cpu_state = static_cast<cpu_state_record*>(record);
  // Only the entry words are set here. AllocatePool does not clear memory, so the exit words hold
  // no meaningful value until record_cpu_state_after_exit() fills them.
  cpu_state->entry_cpsr = entry.cpsr;
  cpu_state->entry_control = entry.control;

  // The firmware keeps the pointer, not a copy, so the pool buffer must stay allocated as long as
  // the entry is installed.
  status = boot()->InstallConfigurationTable(&MOVRA_CPU_STATE_TABLE_GUID, cpu_state);
  if (status != EFI_SUCCESS) {
    stub_print("\x01" "3ERROR: install_configuration_table() failed\n");
    boot()->FreePool(cpu_state);
    cpu_state = nullptr;
    return status;
  }

  // VMSA support is a signed 4-bit field: 5 to 7 include the long-descriptor
  // format; 8 to 15 read as negative and are refused with 0 to 4.
  const uint32_t vmsa = read_id_mmfr0() & ID_MMFR0_VMSA_MASK;
  if (vmsa >= 5 && vmsa <= 7) return EFI_SUCCESS;

  stub_print("\x01" "3ERROR: This LPAE kernel is not supported by your CPU\n");
  // Installing a null table removes the entry for this GUID. This comes before FreePool, or the
  // firmware's table would for a moment point at freed memory.
  boot()->InstallConfigurationTable(&MOVRA_CPU_STATE_TABLE_GUID, nullptr);
  boot()->FreePool(cpu_state);
  cpu_state = nullptr;
  return EFI_UNSUPPORTED;
}

// Writes through the pointer already published, so the installed entry shows the exit words
// without being installed again.
void record_cpu_state_after_exit() {
  if (cpu_state == nullptr) return;
  const control_reading exit = read_mode_and_control();
  cpu_state->exit_cpsr = exit.cpsr;
  cpu_state->exit_control = exit.control;
}

// Compares all 16 GUID bytes in table order and stops at the first match. With no entries the loop
// never runs and the result is null.
void* find_configuration_table(EFI_GUID guid) {
  const UINTN count = system_table->NumberOfTableEntries;
  const EFI_CONFIGURATION_TABLE* tables = system_table->ConfigurationTable;
  const uint8_t* wanted = reinterpret_cast<const uint8_t*>(&guid);
  for (UINTN i = 0; i < count; ++i) {
    const uint8_t* have = reinterpret_cast<const uint8_t*>(&tables[i].VendorGuid);
    bool equal = true;
    for (int b = 0; b < 16; ++b) equal = equal && have[b] == wanted[b];
    if (equal) return tables[i].VendorTable;
  }
  return nullptr;
}
