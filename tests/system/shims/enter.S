// Entry shim for boots that QEMU's own loader cannot set up: starts in
// whatever mode the machine resets to, optionally dirties the hypervisor
// registers (in HYP mode), puts r0 = 0, r1 and r2 in place and jumps to an
// image loaded elsewhere. Position independent; the test writes the
// parameter block at its end.
#include "tests/system/shims/dirty_hyp.h"

	.syntax unified
	.arm
	.arch	armv7-a
	.arch_extension virt

#define FLAG_DIRTY_HYP 1
#define FLAG_KEEP_R1_R2 2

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
1:	ldr	r3, [r12]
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
