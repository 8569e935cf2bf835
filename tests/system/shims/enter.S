// Entry shim for boots that QEMU's own loader cannot set up: starts in
// whatever mode the machine resets to, optionally dirties the hypervisor
// registers (in HYP mode) or switches to another privileged mode, puts
// r0 = 0, r1 and r2 in place and jumps to an image loaded elsewhere.
// Position independent; the test writes the parameter block at its end.
#include "tests/system/shims/dirty_hyp.h"

	.syntax unified
	.arm
	.arch	armv7-a
	.arch_extension virt

#define FLAG_DIRTY_HYP 1
#define FLAG_KEEP_R1_R2 2
#define FLAG_SET_MODE 4		// mode in flag bits 12:8

	.section .text.shim, "ax", %progbits
	.global	_start
_start:
	adr	r12, params
	ldr	r3, [r12]
	tst	r3, #FLAG_DIRTY_HYP
	beq	1f
	mrs	r4, cpsr
	and	r4, r4, #0x1F
	cmp	r4, #0x1A
	bne	1f
	dirty_hyp_registers r4, r5
1:	tst	r3, #FLAG_SET_MODE
	beq	2f
	// r8 of the other modes holds junk, so a boot stage that kept the
	// boot data in a banked register would hand over the wrong value.
	ldr	r8, =0xDEAD0008
	mrs	r4, cpsr
	bic	r4, r4, #0x1F
	and	r5, r3, #0x1F00
	orr	r4, r4, r5, lsr #8
	msr	cpsr_c, r4
	adr	r12, params		// r12 may be banked in the new mode
2:	ldr	r3, [r12]
	tst	r3, #FLAG_KEEP_R1_R2
	ldreq	r1, [r12, #4]
	ldreq	r2, [r12, #8]
	mov	r0, #0
	ldr	pc, [r12, #12]
	.ltorg

	.balign	16
	.global	params
// flags, r1, r2, entry address
params:
	.word	0, 0, 0, 0
