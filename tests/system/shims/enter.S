// Entry shim for boots that QEMU's own loader cannot set up: starts in
// whatever mode the machine resets to, optionally dirties the hypervisor
// registers (in HYP mode) or switches to another mode, user mode included,
// puts r0 = 0, r1 and r2 in place and jumps to an image loaded elsewhere.
// With FLAG_MONITOR it first points the vector base at a debug monitor of
// its own, which answers the request for supervisor mode a boot stage
// entered in user mode makes (SVC 0x123456, r0 = 0x17) and records it.
// Position independent; the test writes the parameter block at its end.
#include "tests/system/shims/dirty_hyp.h"

	.syntax unified
	.arm
	.arch	armv7-a
	.arch_extension virt

#define FLAG_DIRTY_HYP 1
#define FLAG_KEEP_R1_R2 2
#define FLAG_SET_MODE 4		// mode in flag bits 12:8
#define FLAG_MONITOR 8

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
1:	tst	r3, #FLAG_MONITOR
	beq	1f
	adr	r4, monitor_vectors
	mcr	p15, 0, r4, c12, c0, 0	// VBAR
	adr	r4, monitor_record
	mov	sp, r4			// the monitor's only memory, in SVC mode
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

	// Any exception but the SVC stops QEMU with a failure at once, so that
	// a boot stage left in user mode cannot loop on faults until a timeout.
	.balign	32
monitor_vectors:
	b	monitor_unexpected	// reset
	b	monitor_unexpected	// undefined instruction
	b	monitor_svc
	b	monitor_unexpected	// prefetch abort
	b	monitor_unexpected	// data abort
	b	monitor_unexpected
	b	monitor_unexpected	// IRQ
	b	monitor_unexpected	// FIQ

// Records r0, the SVC instruction and the caller's status, counts the
// calls, and returns in supervisor mode with every other register as it
// was: what a debug monitor's "enter supervisor mode" does.
monitor_svc:
	str	r0, [sp]
	ldr	r0, [lr, #-4]
	str	r0, [sp, #4]
	mrs	r0, spsr
	str	r0, [sp, #8]
	ldr	r0, [sp, #12]
	add	r0, r0, #1
	str	r0, [sp, #12]
	ldr	r0, [sp]
	mov	pc, lr

monitor_unexpected:
	mov	r0, #0x18		// SYS_EXIT
	ldr	r1, =0x20023		// run-time error
	svc	0x123456
	b	.
	.ltorg

	.balign	16
	.global	monitor_record
// r0, SVC instruction, SPSR, number of calls
monitor_record:
	.word	0, 0, 0, 0

	.balign	16
	.global	params
// flags, r1, r2, entry address
params:
	.word	0, 0, 0, 0
