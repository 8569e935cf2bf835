// Host stand-in for the processor registers the UEFI stub reads: a test sets
// the values the "processor" answers with, and sees which were read.
#pragma once
#include <stdint.h>

struct cpu_regs_seam_state {
  uint32_t cpsr;
  uint32_t sctlr;
  uint32_t hsctlr;
  uint32_t id_mmfr0;
  int hsctlr_reads;
  int sctlr_reads;
};

// Defaults: supervisor mode, MMU on, long-descriptor format supported.
extern cpu_regs_seam_state cpu_regs_seam;
void cpu_regs_seam_reset();
