// Test program for the hypervisor stub, linked with the image's own stub
// object and started by QEMU in HYP mode. It dirties the hypervisor
// registers, runs prepare_hypervisor_mode, drops to SVC mode and exercises
// every hypervisor call of the protocol and both entries of the hand-off
// vectors, recording registers as it goes. At the end it prints every
// record as key=value over semihosting; the test script judges them.
#include "tests/system/shims/dirty_hyp.h"

	.syntax unified
	.arm
	.arch	armv7-a
	.arch_extension virt

#define SEMIHOST_WRITE0 0x04
#define SEMIHOST_EXIT 0x20
#define PSR_SVC_AIF 0x1D3

// A record: a named run of words in .bss, listed in the table that
// print_records walks.
.macro record sym, text, count=1
	.pushsection .bss.records, "aw", %nobits
	.balign	4
rec_\sym:
	.space	4 * \count
	.popsection
	.pushsection .rodata.names, "a"
name_\sym:
	.asciz	"\text"
	.popsection
	.pushsection .table, "a"
	.word	name_\sym, rec_\sym, \count
	.popsection
.endm

// One word into a record; uses r12.
.macro val sym, reg
	ldr	r12, =rec_\sym
	str	\reg, [r12]
.endm

// Every register into a 16-word record, flags included, changing nothing
// before it is saved (ldr, str and stm leave the flags alone).
.macro snap sym
	str	r12, [sp, #-4]!
	ldr	r12, =rec_\sym
	stmia	r12, {r0-r11}
	ldr	r0, [sp], #4
	str	r0, [r12, #48]
	str	sp, [r12, #52]
	str	lr, [r12, #56]
	mrs	r0, cpsr
	str	r0, [r12, #60]
.endm

// Recognisable values in every general register but sp.
.macro patterns
	ldr	r0, =0xA0000000
	ldr	r1, =0xA0000001
	ldr	r2, =0xA0000002
	ldr	r3, =0xA0000003
	ldr	r4, =0xA0000004
	ldr	r5, =0xA0000005
	ldr	r6, =0xA0000006
	ldr	r7, =0xA0000007
	ldr	r8, =0xA0000008
	ldr	r9, =0xA0000009
	ldr	r10, =0xA000000A
	ldr	r11, =0xA000000B
	ldr	r12, =0xA000000C
	ldr	lr, =0xA000000E
.endm

// The hypervisor-mode registers prepare_hypervisor_mode writes; HYP only.
.macro hyp_registers p
	mrc	p15, 4, r0, c12, c0, 0
	val	\p\()_hvbar, r0
	mrc	p15, 4, r0, c1, c1, 0
	val	\p\()_hcr, r0
	mrc	p15, 4, r0, c1, c1, 2
	val	\p\()_hcptr, r0
	mrc	p15, 4, r0, c1, c1, 3
	val	\p\()_hstr, r0
	mrc	p15, 4, r0, c1, c0, 0
	val	\p\()_hsctlr, r0
	mrc	p15, 4, r0, c1, c1, 1
	val	\p\()_hdcr, r0
	mrc	p15, 0, r0, c1, c0, 0
	val	\p\()_sctlr, r0
	mrc	p15, 4, r0, c0, c0, 0
	val	\p\()_vpidr, r0
	mrc	p15, 4, r0, c0, c0, 5
	val	\p\()_vmpidr, r0
	mrc	p15, 0, r0, c0, c1, 1
	tst	r0, #0xF0000000
	beq	9002f
	mrc	p15, 4, r0, c12, c9, 5
	val	\p\()_icc_hsre, r0
	mrc	p15, 4, r0, c12, c11, 0
	val	\p\()_ich_hcr, r0
9002:
.endm

	record	midr, "midr"
	record	mpidr, "mpidr"
	record	id_pfr1, "id_pfr1"
	.irp p, pre, post
	record	\p\()_hvbar, "\p\().hvbar"
	record	\p\()_hcr, "\p\().hcr"
	record	\p\()_hcptr, "\p\().hcptr"
	record	\p\()_hstr, "\p\().hstr"
	record	\p\()_hsctlr, "\p\().hsctlr"
	record	\p\()_hdcr, "\p\().hdcr"
	record	\p\()_sctlr, "\p\().sctlr"
	record	\p\()_vpidr, "\p\().vpidr"
	record	\p\()_vmpidr, "\p\().vmpidr"
	record	\p\()_icc_hsre, "\p\().icc_hsre"
	record	\p\()_ich_hcr, "\p\().ich_hcr"
	.endr
	record	hypprep, "hypprep", 16
	record	f7, "f7", 16
	record	f0, "f0", 16
	record	svcprep, "svcprep", 16
	record	sctlr_svc_before, "svcprep.sctlr_before"
	record	sctlr_svc_after, "svcprep.sctlr_after"
	record	probe_count, "probe.count"
	record	probe_r0, "probe.r0"
	record	probe_hvbar, "probe.hvbar"
	record	probe_cpsr, "probe.cpsr"
	record	probe_back, "probe.back", 16
	record	setvb, "setvb.r0"
	// What jump_to_kernel_proper finds, in the order it stores it.
	.irp p, handoff_svc, handoff_hyp
	record	\p\()_r4, "\p\().r4"
	record	\p\()_r7, "\p\().r7"
	record	\p\()_r8, "\p\().r8"
	record	\p\()_cpsr, "\p\().cpsr"
	record	\p\()_hsctlr, "\p\().hsctlr"
	record	\p\()_hvbar, "\p\().hvbar"
	.endr
	record	jump_cpsr, "jump.cpsr"
	record	jump_pc, "jump.pc"
	record	jump_pc_at, "jump.pc_at"
	record	mmuoff_hsctlr_before, "handoff_hyp.hsctlr_before"
	record	phase, "phase"
	record	unexpected, "unexpected"

	.section .text.shim, "ax", %progbits
	.global	_start
_start:					// HYP mode, from QEMU's -kernel
	ldr	sp, =hyp_stack_top
	mrc	p15, 0, r0, c0, c0, 0
	val	midr, r0
	mrc	p15, 0, r0, c0, c0, 5
	val	mpidr, r0
	mrc	p15, 0, r0, c0, c1, 1
	val	id_pfr1, r0
	dirty_hyp_registers r0, r1
	hyp_registers pre

	// In HYP mode: only r4, r7 and the flags may change.
	patterns
	bl	prepare_hypervisor_mode
	snap	hypprep
	hyp_registers post

	// Drop to SVC mode the way the start-up code does.
	ldr	r0, =PSR_SVC_AIF
	msr	spsr_cxsf, r0
	ldr	r0, =svc_part
	msr	elr_hyp, r0
	eret

svc_part:
	ldr	sp, =svc_stack_top
	// Function 7: the unknown-call result, nothing else changes. r1 holds
	// a vector table, so a stub that wrongly took it as a new base would
	// send the next call to probe_vectors.
	patterns
	mov	r0, #7
	ldr	r1, =probe_vectors
	msr	cpsr_f, #0xF0000000
	hvc	#0
	snap	f7
	// Function 0 with a plain HVC: the base becomes probe_vectors.
	patterns
	mov	r0, #0
	ldr	r1, =probe_vectors
	msr	cpsr_f, #0x50000000
	hvc	#0
	snap	f0
	// prepare_hypervisor_mode in SVC mode touches no system register: the
	// next call still reaches probe_vectors, and SCTLR stays.
	mrc	p15, 0, r0, c1, c0, 0
	val	sctlr_svc_before, r0
	patterns
	bl	prepare_hypervisor_mode
	snap	svcprep
	mrc	p15, 0, r0, c1, c0, 0
	val	sctlr_svc_after, r0
	patterns
	mov	r0, #0x55
	hvc	#0			// probe_handler puts hyp_trap_vectors back
	snap	probe_back
	// The hand-off vectors from SVC mode: the trap entry reaches
	// jump_to_kernel_proper in HYP mode with r4, r7 and r8 as they were.
	ldr	r0, =handoff_hyp_vectors
	bl	hvc_set_vector_base
	val	setvb, r0
	patterns
	hvc	#0			// returns here by jump_to_kernel_proper's phase 0
	// Function 1 to a Thumb target: HYP mode, Thumb state.
	ldr	r0, =thumb_target
	orr	r0, r0, #1
	bl	hvc_jump_in_hyp
	mov	r0, #1
	val	unexpected, r0
	b	finish
	.ltorg

	.thumb
	.thumb_func
thumb_target:
	mrs	r0, cpsr
	ldr	r1, =rec_jump_cpsr
	str	r0, [r1]
	// MRS reads the T bit as 0; the pc offset tells the state (4 in Thumb).
thumb_pc_at:
	mov	r0, pc
	ldr	r1, =rec_jump_pc
	str	r0, [r1]
	ldr	r0, =thumb_pc_at
	ldr	r1, =rec_jump_pc_at
	str	r0, [r1]
	ldr	r0, =hyp_part
	bx	r0
	.ltorg
	.arm

hyp_part:
	// The hand-off vectors from HYP mode with HSCTLR.C set: the call entry
	// clears M and C, keeps the rest, and reaches jump_to_kernel_proper.
	mrc	p15, 4, r0, c1, c0, 0
	orr	r0, r0, #0x4
	orr	r0, r0, #0x1000
	mcr	p15, 4, r0, c1, c0, 0
	isb
	mrc	p15, 4, r0, c1, c0, 0
	val	mmuoff_hsctlr_before, r0
	ldr	r0, =handoff_hyp_vectors
	mcr	p15, 4, r0, c12, c0, 0
	isb
	patterns
	hvc	#0
	mov	r0, #2
	val	unexpected, r0
	b	finish

// Stand-in for the start-up code's jump: records what the hand-off vectors
// deliver. Phase 0 (from SVC mode) goes back to the caller; phase 1 ends.
	.global	jump_to_kernel_proper
jump_to_kernel_proper:
	ldr	r12, =rec_phase
	ldr	r11, [r12]
	add	r10, r11, #1
	str	r10, [r12]
	ldr	r12, =rec_handoff_svc_r4
	cmp	r11, #0
	ldrne	r12, =rec_handoff_hyp_r4
	str	r4, [r12]
	str	r7, [r12, #4]
	str	r8, [r12, #8]
	mrs	r10, cpsr
	str	r10, [r12, #12]
	mrc	p15, 4, r10, c1, c0, 0
	str	r10, [r12, #16]
	mrc	p15, 4, r10, c12, c0, 0
	str	r10, [r12, #20]
	cmp	r11, #0
	bne	finish
	ldr	r10, =hyp_trap_vectors
	mcr	p15, 4, r10, c12, c0, 0
	isb
	eret
	.ltorg

	.balign	32
probe_vectors:
	b	probe_unexpected
	b	probe_unexpected
	b	probe_unexpected
	b	probe_unexpected
	b	probe_unexpected
	b	probe_handler
	b	probe_unexpected
	b	probe_unexpected

probe_handler:
	val	probe_r0, r0
	mrc	p15, 4, r1, c12, c0, 0
	val	probe_hvbar, r1
	mrs	r1, cpsr
	val	probe_cpsr, r1
	ldr	r12, =rec_probe_count
	ldr	r1, [r12]
	add	r1, r1, #1
	str	r1, [r12]
	ldr	r1, =hyp_trap_vectors
	mcr	p15, 4, r1, c12, c0, 0
	isb
	eret

probe_unexpected:
	mov	r0, #3
	val	unexpected, r0
	// falls through

finish:
	ldr	sp, =hyp_stack_top
	bl	print_records
	ldr	r1, =exit_block
	mov	r0, #SEMIHOST_EXIT
	svc	0x123456
	b	.
	.ltorg

// print_records: one "key=0x........" line per word of every record.
print_records:
	push	{r4-r10, lr}
	ldr	r4, =table_start
	ldr	r5, =table_end
1:	cmp	r4, r5
	bhs	5f
	ldmia	r4!, {r6, r7, r8}	// name, words, count
	mov	r9, #0
2:	cmp	r9, r8
	bhs	1b
	ldr	r10, =line
	mov	r0, r6
3:	ldrb	r1, [r0], #1		// the name
	cmp	r1, #0
	strbne	r1, [r10], #1
	bne	3b
	cmp	r8, #1
	beq	4f
	mov	r1, #'.'
	strb	r1, [r10], #1
	ldr	r0, =register_names
	add	r0, r0, r9, lsl #2
	add	r0, r0, r9
31:	ldrb	r1, [r0], #1
	cmp	r1, #0
	strbne	r1, [r10], #1
	bne	31b
4:	mov	r1, #'='
	strb	r1, [r10], #1
	mov	r1, #'0'
	strb	r1, [r10], #1
	mov	r1, #'x'
	strb	r1, [r10], #1
	ldr	r2, [r7, r9, lsl #2]
	mov	r3, #8
41:	mov	r1, r2, lsr #28
	cmp	r1, #10
	addlo	r1, r1, #'0'
	addhs	r1, r1, #('a' - 10)
	strb	r1, [r10], #1
	mov	r2, r2, lsl #4
	subs	r3, r3, #1
	bne	41b
	mov	r1, #'\n'
	strb	r1, [r10], #1
	mov	r1, #0
	strb	r1, [r10]
	ldr	r1, =line
	mov	r0, #SEMIHOST_WRITE0
	svc	0x123456
	add	r9, r9, #1
	b	2b
5:	pop	{r4-r10, pc}
	.ltorg

	.section .rodata.shim, "a"
	.balign	4
exit_block:
	.word	0x20026, 0
// Five bytes each, in the order snap stores them.
register_names:
	.irp r, r0, r1, r2, r3, r4, r5, r6, r7, r8, r9, r10, r11, r12, sp, lr, cpsr
	.ascii	"\r"
	.fill	5 - (. - register_names) % 5, 1, 0
	.endr

	.section .bss.line, "aw", %nobits
line:
	.space	96
