// The processor state the stub publishes to the kernel proper, the check
// for the long-descriptor translation format, and the firmware
// configuration-table lookup.
#pragma once
#include <stdint.h>

#include "uefi/efi.h"

// Published under MOVRA_CPU_STATE_TABLE_GUID; the exit words are written
// only after boot services were left.
struct cpu_state_record {
  uint32_t entry_cpsr;
  uint32_t entry_control;  // HSCTLR when entered in hypervisor mode, else SCTLR
  uint32_t exit_cpsr;
  uint32_t exit_control;
};
static_assert(sizeof(cpu_state_record) == 16);

extern EFI_GUID MOVRA_CPU_STATE_TABLE_GUID;
extern cpu_state_record* cpu_state;

// Prints the entry mode and MMU state, installs the record, and refuses a
// processor without the long-descriptor format (EFI_UNSUPPORTED, record
// removed and freed). Needs system_table.
EFI_STATUS record_cpu_state_and_check_lpae();

// Completes the record; calls no firmware service.
void record_cpu_state_after_exit();

// VendorTable of the first configuration-table entry with this GUID, or null.
void* find_configuration_table(EFI_GUID guid);

// Register reads (uefi/cpu_regs_arm.cpp on the target, a seam on the host).
uint32_t read_cpsr();
uint32_t read_sctlr();
uint32_t read_hsctlr();
uint32_t read_id_mmfr0();
