// Start-up road: processor mode, RAM start, placement, fix-up, unpacking
// call and hand-off. Runs wherever the image was loaded (and again from its
// moved copy) without touching a writable global before the fix-up; its
// state lives in r4 (kernel address, bit 0 = caches deferred), r7 (machine
// number), r8 (device-tree address), sp (the image's stack top) and the
// current mode's SPSR (the entry mode).
#include "startup/arm_bits.h"
#include "startup/asm_macros.h"

	.syntax unified
	.arm
	.arch	armv4

	.section .text.startup.0entry, "ax", %progbits
	.balign	4

// startup_entry: takes r1 = machine number, r2 = boot data address, any
// mode, ARM state. Never returns.
func startup_entry
	mrs	r5, cpsr		// entry status; r5 and r6 are banked in no mode
	bl	prepare_hypervisor_mode	// changes only r4, r7 and the flags
	mov	r7, r1
	// FIQ mode banks r8 to r12: keep the boot data address in r6 until the
	// mode switch is done.
	mov	r6, r2
	tst	r5, #3			// user mode: ask a debug monitor for SVC
	bne	1f
	mov	r0, #0x17
	svc	0x123456
1:	mrs	r0, cpsr
	and	r1, r0, #PSR_MODE_MASK
	bic	r0, r0, #PSR_MODE_MASK
	orr	r0, r0, #PSR_SVC_IF_MASKED
	cmp	r1, #PSR_MODE_HYP
	bne	2f
	orr	r0, r0, #PSR_A
	.arch	armv7-a
	.arch_extension virt
	msr	spsr_cxsf, r0		// in HYP mode this is SPSR_hyp
	adr	r1, 3f
	msr	elr_hyp, r1
	eret
	.arch	armv4
2:	msr	cpsr_c, r0		// mode, I, F; flags and A stay
3:	msr	spsr_cxsf, r5		// the entry mode, read at the move and the hand-off
	mov	r8, r6

	mov	r0, pc
	and	r0, r0, #RAM_GUESS_MASK
	adr	r1, image_extent_offsets
	ldr	r2, [r1]
	add	sp, r1, r2		// the image's stack top
	mov	r1, r8
	bl	resolve_ram_start
	add	r4, r0, #KERNEL_OFFSET

	// Below the image's end plus room for its heap and page table the
	// page table could land on the running image: defer caches until the
	// image has moved out of the way.
cache_defer_test:
	adr	r0, cache_defer_test
	ldr	r1, cache_defer_distance
	add	r1, r0, r1
	cmp	r0, r4
	bhs	4f
	cmp	r4, r1
	bhs	4f
	orr	r4, r4, #1
	b	placement_check
4:	bl	enable_caches_and_mmu
	// falls through
endfunc startup_entry

// placement_check: takes r4, r7, r8 and the entry mode; runs in the loaded
// image and once more in a moved copy. Never returns.
func placement_check
	adr	r0, image_extent_offsets
	ldmia	r0, {r1, r2}
	add	sp, r0, r1		// stack top
	add	r5, r0, r2		// E: end of the loaded file
	adr	r0, size_word_offset
	ldr	r1, [r0]
	add	r0, r0, r1
	load_le32_bytes r6, r0, r1	// unpacked size
	bic	r0, r4, #1		// kernel address without the flag
	add	r1, sp, #(HEAP_BYTES + PAGE_TABLE_BYTES)
	cmp	r0, r1
	bhs	fixup_and_unpack	// kernel, page table and heap lie above us
	add	r6, r0, r6		// K: end of the unpacked kernel
	adr	r1, fixup_and_unpack
	cmp	r6, r1
	bls	fixup_and_unpack	// only spent code lies below K

	add	r6, r6, #MOVE_GAP
	bic	r6, r6, #0xFF		// D: destination of the copy
	adr	r10, placement_check
	bic	r10, r10, #31		// S: source start
	sub	r5, r5, r10
	add	r5, r5, #31
	bic	r5, r5, #31		// L: length

	mrs	r0, spsr
	and	r0, r0, #PSR_MODE_MASK
	cmp	r0, #PSR_MODE_HYP
	bne	5f
	// Later hypervisor calls must find the stub in the copy.
	adr_far	r0, hyp_trap_vectors
	sub	r0, r0, r10
	add	r0, r0, r6
	bl	hvc_set_vector_base	// changes only r0 and r1
5:	add	r0, r10, r5		// source end
	add	r1, r6, r5		// destination end
	// D lies above S and the ranges may overlap: copy from the top down.
6:	ldmdb	r0!, {r2, r3, r5, r9, r10, r11, r12, lr}
	stmdb	r1!, {r2, r3, r5, r9, r10, r11, r12, lr}
	cmp	r1, r6
	bhi	6b
	sub	r5, r6, r0		// distance of the move; r5 and r6 survive the call
	mov	r0, r6
	add	r1, sp, r5		// the copy's stack top
	bl	write_back_caches
	adr	r0, placement_check
	add	r0, r0, r5
	mov	pc, r0			// restart in the copy
endfunc placement_check

// fixup_and_unpack: takes r4 (bit 0 = caches deferred), r7, r8, sp = stack
// top and the entry mode; common to both roads. Never returns.
func fixup_and_unpack
	adr	r0, relocation_bounds
	ldmia	r0, {r1, r2, r3, r9, r10}
	subs	r1, r0, r1		// load offset
	add	r2, r2, r1		// zero-initialised data start
	add	r3, r3, r1		// and end
	add	r9, r9, r1		// global offset table start
	add	r10, r10, r1		// and end
	beq	2f			// linked where it runs: the table is right
1:	ldr	r11, [r9]
	add	r11, r11, r1
	str	r11, [r9], #4
	cmp	r9, r10
	blo	1b
2:	mov	r11, #0
3:	cmp	r2, r3
	strlo	r11, [r2], #4
	blo	3b

	tst	r4, #1
	bicne	r4, r4, #1
	blne	enable_caches_and_mmu

	mov	r0, r4
	mov	r1, sp			// heap start
	add	r2, sp, #HEAP_BYTES	// heap end
	mov	r3, r7
	bl	unpack_kernel_proper

	adr	r0, size_word_offset
	ldr	r1, [r0]
	add	r0, r0, r1
	load_le32_bytes r1, r0, r2
	mov	r0, r4
	add	r1, r4, r1
	bl	write_back_caches
	bl	disable_caches_and_mmu

	mrs	r0, spsr
	and	r0, r0, #PSR_MODE_MASK
	cmp	r0, #PSR_MODE_HYP
	bne	jump_to_kernel_proper
	adr_far	r0, handoff_hyp_vectors
	bl	hvc_set_vector_base
	.arch	armv7-a
	.arch_extension virt
	hvc	#0			// taken at handoff_hyp_vectors + 0x14
	.arch	armv4
7:	b	7b
endfunc fixup_and_unpack

// Link-time words: the only values the road needs from the build, written
// so that no fix-up is needed to use them.
	.balign	4
	.global relocation_bounds
relocation_bounds:
	.word	relocation_bounds
	.word	zero_data_start, zero_data_end
	.word	got_start, got_end
	.global image_extent_offsets
image_extent_offsets:
	.word	stack_top - image_extent_offsets
	.word	file_end - image_extent_offsets
	.global cache_defer_distance
cache_defer_distance:
	.word	cache_defer_bound - cache_defer_test
	.global size_word_offset
size_word_offset:
	.word	size_word - size_word_offset

	.section .text.startup.tail.3, "ax", %progbits
	.balign	4
// jump_to_kernel_proper: takes r4 = kernel address (bit 0 clear), r7, r8.
// Never returns.
func jump_to_kernel_proper
	mov	r0, #0
	mov	r1, r7
	mov	r2, r8
	mov	pc, r4
endfunc jump_to_kernel_proper

	.section .text.startup.tail.5, "ax", %progbits
	.balign	4
// uefi_reentry: takes r0 = kernel address, r1 = device tree, r2 = its size;
// reached once boot services are gone. Never returns.
func uefi_reentry
	mov	r4, r0
	mov	r8, r1
	mov	r5, r2			// kept by write_back_caches and prepare_hypervisor_mode
	// This stretch must reach memory before the mapping may change.
	adr_far	r0, dispatch_cache_routine
	adr	r1, uefi_reentry_end
	bl	write_back_caches
	mrs	r0, cpsr
	msr	spsr_cxsf, r0		// entry mode
	and	r1, r0, #PSR_MODE_MASK
	cmp	r1, #PSR_MODE_HYP
	bne	.Lreentry_not_hyp
	.arch	armv7-a
	.arch_extension virt
	mrc	p15, 4, r2, c1, c0, 0	// HSCTLR
	tst	r2, #SCTLR_M
	beq	.Lreentry_hyp_mmu_off
	// Keep the firmware's hypervisor mapping; the hand-off turns it off.
	bic	r2, r2, #SCTLR_TE
	mcr	p15, 4, r2, c1, c0, 0
	adr_far	r3, handoff_hyp_vectors
	mcr	p15, 4, r3, c12, c0, 0	// HVBAR
	isb
	b	.Lreentry_tree
.Lreentry_hyp_mmu_off:
	mov	r6, r4
	bl	prepare_hypervisor_mode
	mrs	r0, cpsr
	bic	r0, r0, #PSR_MODE_MASK
	orr	r0, r0, #PSR_SVC_IF_MASKED
	orr	r0, r0, #PSR_A
	msr	spsr_cxsf, r0
	adr	r1, 1f
	msr	elr_hyp, r1
	eret
1:	mov	r0, #PSR_MODE_HYP
	msr	spsr_cxsf, r0		// the entry mode stays hypervisor mode
	orr	r4, r6, #1
	b	.Lreentry_tree
	.arch	armv4
.Lreentry_not_hyp:
	mrc	p15, 0, r2, c1, c0, 0	// SCTLR
	tst	r2, #SCTLR_M
	orreq	r4, r4, #1		// MMU off: build our own mapping later
.Lreentry_tree:
	mov	r0, r8
	add	r1, r8, r5
	bl	write_back_caches
	adr_far	r0, image_extent_offsets
	ldr	r1, [r0]
	add	sp, r0, r1
	mvn	r7, #0			// machine number after the UEFI road
	b	fixup_and_unpack
	.global uefi_reentry_end
uefi_reentry_end:
endfunc uefi_reentry
