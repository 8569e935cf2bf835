/*
 * Answers the stub's processor register reads from one global record, filled at program start and
 * again by each reset, and counts how often SCTLR and HSCTLR are read.
 */
#include "tests/host/support/cpu_regs_seam.h"

#include "uefi/cpu_state.h"

cpu_regs_seam_state cpu_regs_seam;

void cpu_regs_seam_reset() { cpu_regs_seam = {0x600001d3u, 0x00c5187du, 0u, 0x10201105u, 0, 0}; }

namespace {
struct seam_init {
  seam_init() { cpu_regs_seam_reset(); }
} seam_init_instance;
}  // namespace

uint32_t read_cpsr() { return cpu_regs_seam.cpsr; }
uint32_t read_sctlr() {
  ++cpu_regs_seam.sctlr_reads;
  return cpu_regs_seam.sctlr;
}
uint32_t read_hsctlr() {
  ++cpu_regs_seam.hsctlr_reads;
  return cpu_regs_seam.hsctlr;
}
uint32_t read_id_mmfr0() { return cpu_regs_seam.id_mmfr0; }
