// Hypervisor registers set away from their reset values before the code
// under test runs, so that every value the tests read afterwards was
// written by that code and not left over from QEMU's reset.
#pragma once
#ifdef __ASSEMBLER__

// Distinct from any MIDR and MPIDR QEMU reports.
#define DIRTY_VPIDR 0x12345678
#define DIRTY_VMPIDR 0x80000055

// dirty_hyp_registers: HYP mode only. Sets traps in HCR (TWI, TWE, TID0,
// TSC), HCPTR (TCP10, TTA), HSTR (T15), HSCTLR.C and .I, every HDCR bit
// above HPMN, VPIDR/VMPIDR to values unlike MIDR/MPIDR, clears SCTLR's
// CP15BEN and sets WXN and UWXN; with the GIC system-register interface
// also sets ICH_HCR.En. Uses \t0 and \t1.
.macro dirty_hyp_registers t0, t1
	ldr	\t0, =0x0008E000
	mcr	p15, 4, \t0, c1, c1, 0		// HCR
	ldr	\t0, =0x00100400
	mcr	p15, 4, \t0, c1, c1, 2		// HCPTR
	mov	\t0, #0x8000
	mcr	p15, 4, \t0, c1, c1, 3		// HSTR
	mrc	p15, 4, \t0, c1, c0, 0		// HSCTLR
	orr	\t0, \t0, #0x4
	orr	\t0, \t0, #0x1000
	mcr	p15, 4, \t0, c1, c0, 0
	mrc	p15, 4, \t0, c1, c1, 1		// HDCR
	orr	\t0, \t0, #0xFE0
	mcr	p15, 4, \t0, c1, c1, 1
	mrc	p15, 0, \t0, c1, c0, 0		// SCTLR
	bic	\t0, \t0, #0x20
	orr	\t0, \t0, #0x180000
	mcr	p15, 0, \t0, c1, c0, 0
	ldr	\t0, =DIRTY_VPIDR
	mcr	p15, 4, \t0, c0, c0, 0
	ldr	\t0, =DIRTY_VMPIDR
	mcr	p15, 4, \t0, c0, c0, 5
	mrc	p15, 0, \t0, c0, c1, 1		// ID_PFR1: GIC system registers?
	tst	\t0, #0xF0000000
	beq	9001f
	mrc	p15, 4, \t1, c12, c9, 5		// ICC_HSRE
	tst	\t1, #1
	movne	\t0, #1
	mcrne	p15, 4, \t0, c12, c11, 0	// ICH_HCR.En
9001:	isb
.endm

#endif
