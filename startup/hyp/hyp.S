// Hypervisor stub and hypervisor hand-off. When the image is entered in HYP
// mode it works in SVC mode but must give the kernel proper HYP mode again:
// the stub left behind answers HVC #0 from SVC mode (r0 = function: 0 sets
// HVBAR to r1 and returns 0, 1 branches to r1 in HYP mode, anything else
// returns 0x0BADCA11). No stack, no globals, everything PC-relative.
#include "startup/arm_bits.h"
#include "startup/asm_macros.h"

	.syntax unified
	.arm
	.arch	armv7-a
	.arch_extension virt

	.section .text.startup.1hyp, "ax", %progbits
	.balign	4

// prepare_hypervisor_mode: takes nothing; returns at once outside HYP mode.
// In HYP mode puts the hypervisor registers into a known state and installs
// hyp_trap_vectors. Changes r4, r7 and the flags; keeps everything else.
func prepare_hypervisor_mode
	mrs	r4, cpsr
	and	r4, r4, #PSR_MODE_MASK
	cmp	r4, #PSR_MODE_HYP
	movne	pc, lr
	adr	r4, hyp_trap_vectors
	mcr	p15, 4, r4, c12, c0, 0	// HVBAR
	mov	r4, #0
	mcr	p15, 4, r4, c1, c1, 0	// HCR: no stage 2, no routing, no traps
	mcr	p15, 4, r4, c1, c1, 2	// HCPTR
	mcr	p15, 4, r4, c1, c1, 3	// HSTR
	mcr	p15, 4, r4, c1, c0, 0	// HSCTLR: MMU, caches off, ARM state, LE
	mrc	p15, 4, r4, c1, c1, 1	// HDCR: keep HPMN only
	and	r4, r4, #0x1F
	mcr	p15, 4, r4, c1, c1, 1
	mrc	p15, 0, r4, c1, c0, 0	// SCTLR
	orr	r4, r4, #SCTLR_CP15BEN
	bic	r4, r4, #(SCTLR_ITD | SCTLR_SED)
	bic	r4, r4, #(SCTLR_WXN | SCTLR_UWXN)
	mcr	p15, 0, r4, c1, c0, 0
	mrc	p15, 0, r4, c0, c0, 0	// MIDR -> VPIDR
	mcr	p15, 4, r4, c0, c0, 0
	mrc	p15, 0, r4, c0, c0, 5	// MPIDR -> VMPIDR
	mcr	p15, 4, r4, c0, c0, 5
	mrc	p15, 0, r4, c0, c1, 1	// ID_PFR1: GIC system-register interface?
	tst	r4, #0xF0000000
	beq	1f
	mrc	p15, 4, r4, c12, c9, 5	// ICC_HSRE |= SRE | Enable
	orr	r4, r4, #0x9
	mcr	p15, 4, r4, c12, c9, 5
	isb
	mrc	p15, 4, r4, c12, c9, 5
	tst	r4, #1
	movne	r4, #0
	mcrne	p15, 4, r4, c12, c11, 0	// ICH_HCR, only when SRE stuck
1:	mov	pc, lr
endfunc prepare_hypervisor_mode

// handle_hypervisor_call: reached through hyp_trap_vectors + 0x14 in HYP
// mode with r0 = function, r1 = argument. Changes r0 only; the flags come
// back from SPSR_hyp at the exception return.
func handle_hypervisor_call
	cmp	r0, #0
	beq	1f
	cmp	r0, #1
	beq	2f
	ldr	r0, unknown_hvc_result
	eret
1:	mcr	p15, 4, r1, c12, c0, 0	// HVBAR
	mov	r0, #0
	eret
2:	bx	r1
endfunc handle_hypervisor_call

// hvc_set_vector_base: takes r0 = vector table; returns r0 = 0. Changes r0, r1.
func hvc_set_vector_base
	mov	r1, r0
	mov	r0, #0
	hvc	#0
	mov	pc, lr
endfunc hvc_set_vector_base

// hvc_jump_in_hyp: takes r0 = target; does not return while the stub is in
// place. Changes r0, r1.
func hvc_jump_in_hyp
	mov	r1, r0
	mov	r0, #1
	hvc	#0
	mov	pc, lr
endfunc hvc_jump_in_hyp

	.balign	32
	.global hyp_trap_vectors
hyp_trap_vectors:
	b	.
	b	.
	b	.
	b	.
	b	.
	b	handle_hypervisor_call
	b	.
	b	.
	.global unknown_hvc_result
unknown_hvc_result:
	.word	0x0BADCA11

	.section .text.startup.tail.2, "ax", %progbits
	.balign	32
// handoff_hyp_vectors: HVBAR at the hand-off. From SVC mode the trap entry
// enters the kernel proper in HYP mode; from HYP mode (firmware's
// hypervisor MMU still on) the HVC entry turns that MMU off first.
	.global handoff_hyp_vectors
handoff_hyp_vectors:
	b	.
	b	.
	b	hyp_mmu_off_and_jump
	b	.
	b	.
	b	jump_to_kernel_proper
	b	.
	b	.

	.section .text.startup.tail.4, "ax", %progbits
	.balign	4
// hyp_mmu_off_and_jump: takes r4, r7, r8 as jump_to_kernel_proper does;
// changes r0. Never returns.
func hyp_mmu_off_and_jump
	mrc	p15, 4, r0, c1, c0, 0	// HSCTLR: M and C off
	bic	r0, r0, #(SCTLR_M | SCTLR_C)
	mcr	p15, 4, r0, c1, c0, 0
	isb
	b	jump_to_kernel_proper
endfunc hyp_mmu_off_and_jump
