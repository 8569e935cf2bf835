// Stands in for the UEFI stub's last step: enters the image's uefi_reentry
// with r0 = kernel address, r1 = device tree, r2 = its size, in the mode
// QEMU reset the CPU into (SVC, or HYP with virtualization on), with the
// MMU as the parameter block asks. The test patches the block.
	.syntax unified
	.arm
	.arch	armv7-a
	.arch_extension virt
	.section .text, "ax"
	.global _start
_start:
	adr	r10, params
	ldr	r9, [r10, #16]		// what to set up
	tst	r9, #1			// SVC mode, MMU on: identity map, caches on
	bne	svc_mmu_on
	tst	r9, #2			// HYP mode, hypervisor MMU on
	bne	hyp_mmu_on
	b	enter

svc_mmu_on:
	ldr	r0, [r10, #20]		// page table, 16 KiB aligned
	mov	r1, #0
1:	mov	r2, r1, lsl #20
	cmp	r1, #0x400		// RAM of the virt board: 0x40000000 up
	orrlo	r2, r2, #0xC00
	orrlo	r2, r2, #0x12		// below: device, execute-never
	blo	2f
	orr	r2, r2, #0xC00
	orr	r2, r2, #0x0E		// normal, write-back
2:	str	r2, [r0, r1, lsl #2]
	add	r1, r1, #1
	cmp	r1, #0x1000
	blo	1b
	mcr	p15, 0, r0, c2, c0, 0	// TTBR0
	mvn	r1, #0
	mcr	p15, 0, r1, c3, c0, 0	// DACR: all manager
	mov	r1, #0
	mcr	p15, 0, r1, c2, c0, 2	// TTBCR
	mcr	p15, 0, r1, c8, c7, 0	// TLBIALL
	dsb
	isb
	mrc	p15, 0, r1, c1, c0, 0
	orr	r1, r1, #0x5		// M, C
	orr	r1, r1, #0x1000		// I
	mcr	p15, 0, r1, c1, c0, 0
	isb
	b	enter

hyp_mmu_on:
	// Long-descriptor level-1 table: four 1 GiB blocks, the first three
	// device memory, the one holding RAM normal write-back.
	ldr	r0, [r10, #20]
	mov	r1, #0
3:	mov	r2, r1, lsl #30
	orr	r2, r2, #0x400		// AF
	cmp	r1, #1
	orreq	r2, r2, #0x300		// inner shareable
	orreq	r2, r2, #0x1		// block, AttrIndx 0 (normal)
	orrne	r2, r2, #0x5		// block, AttrIndx 1 (device)
	str	r2, [r0, r1, lsl #3]
	mov	r3, #0
	add	r4, r0, r1, lsl #3
	str	r3, [r4, #4]
	add	r1, r1, #1
	cmp	r1, #4
	blo	3b
	mov	r1, #0
	mcrr	p15, 4, r0, r1, c2	// HTTBR
	ldr	r1, =0x000004FF		// HMAIR0: attr0 normal write-back, attr1 device
	mcr	p15, 4, r1, c10, c2, 0
	ldr	r1, =0x80803500		// HTCR: T0SZ 0, write-back walks, inner shareable
	mcr	p15, 4, r1, c2, c0, 2
	mcr	p15, 4, r1, c8, c7, 0	// TLBIALLH
	dsb
	isb
	mrc	p15, 4, r1, c1, c0, 0
	orr	r1, r1, #0x5
	orr	r1, r1, #0x1000
	mcr	p15, 4, r1, c1, c0, 0
	isb

enter:
	ldm	r10, {r0, r1, r2, r3}	// kernel address, tree, tree size, target
	blx	r3
	b	.

	.ltorg
	.balign	4
params:
	.word	0, 0, 0, 0		// patched: kernel address, tree, size, uefi_reentry
	.word	0			// patched: 1 = SVC MMU on, 2 = HYP MMU on
	.word	0			// patched: page-table address
