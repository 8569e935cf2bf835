// Caches-on side of the cache and MMU control: the entry point, the
// per-processor routines that turn caches (and the MMU or protection unit)
// on, and the identity page table they share. Runs once per boot, so it
// lies outside the stretch that the UEFI re-entry writes back.
#include "startup/arm_bits.h"
#include "startup/asm_macros.h"

	.syntax unified
	.arm
	.arch	armv4

	.section .text.startup.1cache, "ax", %progbits
	.balign	4

// enable_caches_and_mmu: takes r4 = kernel address (bit 0 ignored).
// Returns nothing. Writes no memory but the page table.
// Changes r0 to r3, r6, r9 to r12, flags; keeps r4, r5, r7, r8, sp.
func enable_caches_and_mmu
	mov	r3, #8
	b	dispatch_cache_routine
endfunc enable_caches_and_mmu

// mmu_v6_enable: takes r4 = kernel address. Changes r0 to r3, r6, r9,
// r10, r12, flags; keeps r4, r5, r7, r8, r11, sp.
// ARM11: alignment faults off and unaligned access on, then as ARMv4.
func mmu_v6_enable
	mrc	p15, 0, r0, c1, c0, 0
	bic	r0, r0, #SCTLR_A
	orr	r0, r0, #SCTLR_U
	mcr	p15, 0, r0, c1, c0, 0
	// falls through
endfunc mmu_v6_enable

// mmu_v4_enable: takes r4 = kernel address. Changes r0 to r3, r6, r9,
// r10, r12, flags; keeps r4, r5, r7, r8, r11, sp.
func mmu_v4_enable
	mov	r12, lr
	mov	r6, #SECTION_FLAGS_V4
	bl	build_identity_page_table	// r3 = table
	mov	r0, #0
	mcr	p15, 0, r0, c7, c10, 4	// drain the write buffer
	mcr	p15, 0, r0, c8, c7, 0	// invalidate the TLB
	mrc	p15, 0, r0, c1, c0, 0
	orr	r0, r0, #(SCTLR_I | SCTLR_RR)
	orr	r0, r0, #(SCTLR_P | SCTLR_D)
	bl	commit_mmu_settings
	mov	r0, #0
	mcr	p15, 0, r0, c8, c7, 0	// invalidate the TLB
	mov	pc, r12
endfunc mmu_v4_enable

// mmu_v4_enable_flush_first: takes r4 = kernel address. Changes r0 to r3,
// r6, r9, r10, r12, flags; keeps r4, r5, r7, r8, r11, sp.
// FA526: whatever the caches hold from before goes before they are used.
func mmu_v4_enable_flush_first
	mov	r12, lr
	mov	r6, #SECTION_FLAGS_V4
	bl	build_identity_page_table	// r3 = table
	mov	r0, #0
	mcr	p15, 0, r0, c7, c7, 0	// invalidate instruction and data caches
	mcr	p15, 0, r0, c7, c10, 4	// drain the write buffer
	mcr	p15, 0, r0, c8, c7, 0	// invalidate the TLB
	mrc	p15, 0, r0, c1, c0, 0
	orr	r0, r0, #SCTLR_I
	bl	commit_mmu_settings
	mov	r0, #0
	mcr	p15, 0, r0, c8, c7, 0	// invalidate the TLB
	mov	pc, r12
endfunc mmu_v4_enable_flush_first

// mmu_v7_enable: takes r4 = kernel address. Changes r0 to r3, r6, r9 to
// r12, flags; keeps r4, r5, r7, r8, sp.
// Without a VMSA (ID_MMFR0 bits 3:0 = 0) the caches go on without
// translation: no table, M and the translation registers untouched.
func mmu_v7_enable
	mov	r12, lr
	mrc	p15, 0, r0, c1, c0, 0
	tst	r0, #SCTLR_CP15BEN
	bne	1f
	// The CP15 barriers are off until this write takes effect, so only
	// the ISB instruction can order it. ARMv6 cores of this row read
	// bit 5 as one and never come here, which is as well: ISB is not an
	// ARMv6 instruction.
	orr	r0, r0, #SCTLR_CP15BEN
	mcr	p15, 0, r0, c1, c0, 0
	.arch	armv7-a
	isb
	.arch	armv4
1:	mrc	p15, 0, r11, c0, c1, 4	// ID_MMFR0
	ands	r11, r11, #ID_MMFR0_VMSA_MASK	// r11 != 0: there is an MMU
	movne	r6, #SECTION_FLAGS_V7
	blne	build_identity_page_table	// r3 = table; r11, r12 kept
	mov	r0, #0
	mcr	p15, 0, r0, c7, c10, 4	// CP15DSB
	cmp	r11, #0
	mcrne	p15, 0, r0, c8, c7, 0	// TLBIALL
	mrc	p15, 0, r0, c1, c0, 0
	bic	r0, r0, #(SCTLR_TRE | SCTLR_A)
	orr	r0, r0, #(SCTLR_I | SCTLR_RR)
	orr	r0, r0, #(SCTLR_C | SCTLR_W | SCTLR_P | SCTLR_CP15BEN)
	orr	r0, r0, #SCTLR_U
	cmp	r11, #0
	beq	2f
	orr	r0, r0, #SCTLR_M
	// Short descriptors, TTBR0 translating the whole address space.
	mrc	p15, 0, r1, c2, c0, 2	// TTBCR
	bic	r1, r1, #TTBCR_EAE
	bic	r1, r1, #(TTBCR_PD0 | TTBCR_N_MASK)
	mcr	p15, 0, r3, c2, c0, 0	// TTBR0: walks uncached
	// Domain 0 client, so that the descriptors' execute-never applies.
	mvn	r2, #2			// DACR_DOMAIN0_CLIENT
	mcr	p15, 0, r2, c3, c0, 0	// DACR
	mcr	p15, 0, r1, c2, c0, 2	// TTBCR
2:	mov	r1, #0
	mcr	p15, 0, r1, c7, c5, 4	// CP15ISB
	mcr	p15, 0, r0, c1, c0, 0	// SCTLR
	mrc	p15, 0, r0, c1, c0, 0
	mcr	p15, 0, r1, c7, c5, 4	// CP15ISB
	mov	pc, r12
endfunc mmu_v7_enable

// mpu_v4_enable: takes nothing. Changes r0, flags; keeps everything else.
// ARM940T and ARM946E-S: one region over all of memory, cached and
// buffered, full access; separate instruction and data sides.
func mpu_v4_enable
	mov	r0, #MPU_REGION_4G_ENABLED
	mcr	p15, 0, r0, c6, c7, 0	// data region 7
	mcr	p15, 0, r0, c6, c7, 1	// instruction region 7
	mov	r0, #MPU_REGION7_BIT
	mcr	p15, 0, r0, c2, c0, 0	// data cacheable bits
	mcr	p15, 0, r0, c2, c0, 1	// instruction cacheable bits
	mcr	p15, 0, r0, c3, c0, 0	// bufferable bits
	mov	r0, #MPU_REGION7_AP_FULL
	mcr	p15, 0, r0, c5, c0, 1	// instruction access permissions
	mcr	p15, 0, r0, c5, c0, 0	// data access permissions
	mov	r0, #0
	mcr	p15, 0, r0, c7, c10, 4	// drain the write buffer
	mcr	p15, 0, r0, c7, c5, 0	// invalidate the instruction cache
	mcr	p15, 0, r0, c7, c6, 0	// invalidate the data cache
	mrc	p15, 0, r0, c1, c0, 0
	orr	r0, r0, #(MPU_V4_CTRL_ON & 0xF000)
	orr	r0, r0, #(MPU_V4_CTRL_ON & 0x0FFF)
	mcr	p15, 0, r0, c1, c0, 0
	mov	r0, #0
	mcr	p15, 0, r0, c7, c5, 0	// invalidate the instruction cache
	mcr	p15, 0, r0, c7, c6, 0	// invalidate the data cache
	mov	pc, lr
endfunc mpu_v4_enable

// mpu_v3_enable: takes nothing. Changes r0, flags; keeps everything else.
// ARM740T: the same single region on its one unified cache.
func mpu_v3_enable
	mov	r0, #MPU_REGION_4G_ENABLED
	mcr	p15, 0, r0, c6, c7, 0	// region 7
	mov	r0, #MPU_REGION7_BIT
	mcr	p15, 0, r0, c2, c0, 0	// cacheable bits
	mcr	p15, 0, r0, c3, c0, 0	// bufferable bits
	mov	r0, #MPU_REGION7_AP_FULL
	mcr	p15, 0, r0, c5, c0, 0	// access permissions
	mov	r0, #0
	mcr	p15, 0, r0, c7, c0, 0	// invalidate the cache
	mrc	p15, 0, r0, c1, c0, 0
	orr	r0, r0, #MPU_V3_CTRL_ON
	mcr	p15, 0, r0, c1, c0, 0
	mov	r0, #0
	mcr	p15, 0, r0, c7, c0, 0	// invalidate the cache
	mov	pc, lr
endfunc mpu_v3_enable

// build_identity_page_table: takes r4 = kernel address (bit 0 ignored),
// r6 = section flags for the RAM window. Returns r3 = table address.
// Changes r0 to r3, r9, r10, flags; keeps everything else.
// Table at (kernel address - 16 KiB) rounded down to 16 KiB; window
// W = table rounded down to 256 KiB, 256 MiB long. A window that would pass
// the top of the address space holds no section at all.
func build_identity_page_table
	sub	r3, r4, #PAGE_TABLE_BYTES
	mov	r3, r3, lsr #PAGE_TABLE_ALIGN_BITS
	mov	r3, r3, lsl #PAGE_TABLE_ALIGN_BITS
	mov	r9, r3, lsr #RAM_WINDOW_ALIGN_BITS
	mov	r9, r9, lsl #RAM_WINDOW_ALIGN_BITS	// W
	add	r10, r9, #RAM_WINDOW_BYTES		// E, modulo 2^32
	mov	r0, r3
	mov	r1, #0					// section base
1:	mov	r2, #SECTION_OUTSIDE
	cmp	r1, r9
	blo	2f
	cmp	r1, r10
	movlo	r2, r6
2:	orr	r2, r2, r1
	orr	r2, r2, #SECTION_AP_FULL
	orr	r2, r2, #SECTION_TYPE
	str	r2, [r0], #4
	adds	r1, r1, #SECTION_BYTES
	bcc	1b					// until the base wraps past 4 GiB
	// The start-up code always runs cached, also outside the window.
	adr	r1, build_identity_page_table
	mov	r1, r1, lsr #SECTION_SHIFT
	orr	r2, r6, #SECTION_AP_FULL
	orr	r2, r2, #SECTION_B
	orr	r2, r2, r1, lsl #SECTION_SHIFT
	add	r0, r3, r1, lsl #2
	str	r2, [r0]
	add	r2, r2, #SECTION_BYTES
	str	r2, [r0, #4]
	mov	pc, lr
endfunc build_identity_page_table

// commit_mmu_settings: takes r0 = control value being built, r3 = table.
// Returns nothing. Changes r0, r1; keeps everything else.
// Turns MMU, data cache and write buffer on. The SCTLR write, its read-back
// and the return share one 32-byte block so that they come from one
// instruction fetch line while the mapping changes under them; the return's
// target depends on the value read, so it waits for the write.
func commit_mmu_settings
	orr	r0, r0, #SCTLR_MMU_CACHES_WB
	mcr	p15, 0, r3, c2, c0, 0	// TTBR0: walks uncached
	mvn	r1, #0
	mcr	p15, 0, r1, c3, c0, 0	// DACR: every domain manager
	b	mmu_commit_block
	.balign	32
	.global	mmu_commit_block
mmu_commit_block:
	mcr	p15, 0, r0, c1, c0, 0	// SCTLR
	mrc	p15, 0, r0, c1, c0, 0
	sub	pc, lr, r0, lsr #32	// r0 >> 32 is zero
endfunc commit_mmu_settings
