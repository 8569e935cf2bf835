// Cache and MMU control, chosen at run time by the main ID register through
// the CPU cache table. No stack, no globals, PC-relative only: it runs from
// the load address, from the moved copy and from the UEFI re-entry.
//
// This file holds the stretch that the UEFI re-entry writes back as one
// range, in this order: the dispatcher, the table, the caches-off routines,
// the write-back routines. The caches-on side is in cache_on.S.
#include "startup/arm_bits.h"
#include "startup/asm_macros.h"

	.syntax unified
	.arm
	.arch	armv4

	.section .text.startup.tail.1, "ax", %progbits
	.balign	4

// dispatch_cache_routine: entered by a plain branch.
// Takes r3 = offset of the routine's word in a row (8 on, 12 off, 16 write
// back), lr = the entry point's caller; for write back r0 = start, r11 = end.
// Returns: whatever the row's routine returns, straight to lr.
// Changes r1, r2, r9 (= MIDR, for the routines), r12 (the row); the routine
// then changes what its entry point allows.
// Keeps r0, r3 to r8, r10, r11, sp up to the routine.
func dispatch_cache_routine
	mrc	p15, 0, r9, c0, c0, 0	// MIDR
	adr	r12, cpu_cache_table
1:	ldmia	r12, {r1, r2}		// value, mask
	eor	r1, r1, r9
	tst	r1, r2
	addeq	pc, r12, r3		// the row's word is an instruction
	add	r12, r12, #20
	b	1b			// the last row matches everything
endfunc dispatch_cache_routine

// CPU cache table: value, mask, then three words executed in place (a
// PC-relative branch or a return), so it works unrelocated anywhere.
// First match wins; the order is part of the meaning.
.macro cache_row value, mask, on, off, wb
	.word	\value, \mask
	.ifc	\on, -
	mov	pc, lr
	.else
	b	\on
	.endif
	.ifc	\off, -
	mov	pc, lr
	.else
	b	\off
	.endif
	.ifc	\wb, -
	mov	pc, lr
	.else
	b	\wb
	.endif
.endm

	.balign	4
	.global cpu_cache_table
	.type	cpu_cache_table, %object
cpu_cache_table:
	// ARM, part digit 0: before the ARM7 family.
	cache_row 0x41000000, 0xFF00F000, -, -, -
	// ARM7 family without Thumb, parts 0x700 to 0x71F.
	cache_row 0x41007000, 0xFFF8FE00, -, -, -
	// ARM720T.
	cache_row 0x41807200, 0xFFFFFF00, mmu_v4_enable, mmu_v4_disable, -
	// ARM740T: protection unit, one unified cache.
	cache_row 0x41007400, 0xFF00FF00, mpu_v3_enable, mpu_v3_disable, mpu_v3_write_back
	// ARM940T and ARM946E-S: protection unit, separate caches.
	cache_row 0x41009400, 0xFF00FF00, mpu_v4_enable, mpu_v4_disable, mpu_v4_write_back
	// ARM926EJ-S, ahead of the ARMv5TEJ row.
	cache_row 0x41069260, 0xFF0FFFF0, mmu_v4_enable, mmu_v4_disable, test_clean_write_back
	// Any other ARM7-family ID, of any implementer.
	cache_row 0x00007000, 0x0000F000, -, -, -
	// StrongARM SA-110 and SA-1100.
	cache_row 0x4401A100, 0xFFFFFFE0, mmu_v4_enable, mmu_v4_disable, write_back_by_reading
	// StrongARM SA-1110.
	cache_row 0x6901B110, 0xFFFFFFF0, mmu_v4_enable, mmu_v4_disable, write_back_by_reading
	// Marvell, architecture 5, parts 0x69x.
	cache_row 0x56056900, 0xFFFFFF00, mmu_v4_enable, mmu_v4_disable, write_back_by_reading
	// Marvell, variant 1, architecture 5, parts 0x800 to 0x8FF.
	cache_row 0x56158000, 0xFFFFF000, mmu_v4_enable, mmu_v4_disable, test_clean_write_back
	// Marvell, architecture 5, any variant and part.
	cache_row 0x56050000, 0xFF0F0000, mmu_v4_enable, mmu_v4_disable, test_clean_write_back
	// Faraday FA526.
	cache_row 0x66015261, 0xFF01FFF1, mmu_v4_enable_flush_first, mmu_v4_disable, whole_dcache_write_back
	// Architecture 2 (ARMv4T).
	cache_row 0x00020000, 0x000F0000, mmu_v4_enable, mmu_v4_disable, write_back_by_reading
	// Architecture 5 (ARMv5TE).
	cache_row 0x00050000, 0x000F0000, mmu_v4_enable, mmu_v4_disable, write_back_by_reading
	// Architecture 6 (ARMv5TEJ).
	cache_row 0x00060000, 0x000F0000, mmu_v4_enable, mmu_v4_disable, test_clean_write_back
	// Architecture 7 (ARMv6) with part digit 0xB: the ARM11 family.
	cache_row 0x0007B000, 0x000FF000, mmu_v6_enable, mmu_v4_disable, mmu_v6_write_back
	// Architecture 0xF: features from the CPUID scheme.
	cache_row 0x000F0000, 0x000F0000, mmu_v7_enable, mmu_v7_disable, mmu_v7_write_back
	// Every other processor: the caches stay as the image found them. The
	// walk has no other end, so this row must stay last.
	cache_row 0x00000000, 0x00000000, -, -, -
	.global cpu_cache_table_end
cpu_cache_table_end:
	.size	cpu_cache_table, . - cpu_cache_table

// disable_caches_and_mmu: takes nothing. Returns nothing.
// Changes r0 to r3, r9, r12, flags; keeps r4 to r8, r10, r11, sp.
// The instruction-cache bit stays as it is on every row.
func disable_caches_and_mmu
	mov	r3, #12
	b	dispatch_cache_routine
endfunc disable_caches_and_mmu

// The caches-off routines clean nothing: the caller writes back first.

// mmu_v4_disable: takes nothing. Changes r0; keeps everything else.
func mmu_v4_disable
	mrc	p15, 0, r0, c1, c0, 0
	bic	r0, r0, #SCTLR_MMU_CACHES_WB
	mcr	p15, 0, r0, c1, c0, 0
	mov	r0, #0
	mcr	p15, 0, r0, c7, c7, 0	// invalidate instruction and data caches
	mcr	p15, 0, r0, c8, c7, 0	// TLBIALL
	mov	pc, lr
endfunc mmu_v4_disable

// mmu_v7_disable: takes nothing. Changes r0; keeps everything else.
// The W bit reads as one from ARMv7 on and is left alone.
func mmu_v7_disable
	mrc	p15, 0, r0, c1, c0, 0
	bic	r0, r0, #SCTLR_MMU_DCACHE
	mcr	p15, 0, r0, c1, c0, 0
	mov	r0, #0
	mcr	p15, 0, r0, c8, c7, 0	// TLBIALL
	mcr	p15, 0, r0, c7, c5, 6	// BPIALL
	mcr	p15, 0, r0, c7, c10, 4	// CP15DSB
	mcr	p15, 0, r0, c7, c5, 4	// CP15ISB
	mov	pc, lr
endfunc mmu_v7_disable

// mpu_v4_disable: takes nothing. Changes r0; keeps everything else.
func mpu_v4_disable
	mrc	p15, 0, r0, c1, c0, 0
	bic	r0, r0, #SCTLR_MMU_CACHES_WB	// protection unit, data cache, write buffer
	mcr	p15, 0, r0, c1, c0, 0
	mov	r0, #0
	mcr	p15, 0, r0, c7, c10, 4	// drain the write buffer
	mcr	p15, 0, r0, c7, c6, 0	// invalidate the data cache
	mcr	p15, 0, r0, c7, c5, 0	// invalidate the instruction cache
	mov	pc, lr
endfunc mpu_v4_disable

// mpu_v3_disable: takes nothing. Changes r0; keeps everything else.
func mpu_v3_disable
	mrc	p15, 0, r0, c1, c0, 0
	bic	r0, r0, #SCTLR_MMU_CACHES_WB
	mcr	p15, 0, r0, c1, c0, 0
	mov	r0, #0
	mcr	p15, 0, r0, c7, c0, 0	// invalidate the unified cache
	mov	pc, lr
endfunc mpu_v3_disable

// write_back_caches: takes r0 = start, r1 = end (exclusive), bit 0 of r4 =
// caches deferred (skip the data-cache work). Returns nothing.
// Changes r0 to r3, r9 to r12, flags; keeps r4 to r8, sp.
func write_back_caches
	mov	r3, #16
	mov	r11, r1
	b	dispatch_cache_routine
endfunc write_back_caches

// The write-back routines below all take r0 = start, r11 = end, r4 bit 0 =
// caches deferred, r9 = MIDR; only mmu_v7_write_back looks at the range.

// mmu_v7_write_back: changes r0 to r3, r11, flags; keeps everything else.
// Works by line over [start, end) unless the L1 cache has whole-cache
// operations. With caches deferred it still makes the instruction stream
// coherent.
func mmu_v7_write_back
	mrc	p15, 0, r1, c1, c0, 0
	tst	r1, #SCTLR_CP15BEN
	bne	1f
	// The CP15 barriers are off until this write takes effect, so only
	// the ISB instruction can order it. ARMv6 cores of this row read
	// bit 5 as one and never come here, which is as well: ISB is not an
	// ARMv6 instruction.
	orr	r1, r1, #SCTLR_CP15BEN
	mcr	p15, 0, r1, c1, c0, 0
	.arch	armv7-a
	isb
	.arch	armv4
1:	tst	r4, #1
	bne	3f
	mrc	p15, 0, r1, c0, c1, 5	// ID_MMFR1
	tst	r1, #ID_MMFR1_L1_HARVARD_WHOLE_MASK
	movne	r1, #0
	mcrne	p15, 0, r1, c7, c14, 0	// clean and invalidate the whole data cache
	bne	3f
	mrc	p15, 0, r1, c0, c0, 1	// CTR
	mov	r1, r1, lsr #CTR_DMINLINE_SHIFT
	and	r1, r1, #CTR_DMINLINE_MASK
	mov	r2, #4
	mov	r2, r2, lsl r1		// smallest data-cache line in bytes
	sub	r3, r2, #1
	bic	r0, r0, r3		// first line
	sub	r11, r11, #1
	bic	r11, r11, r3		// last line
	// Count down the distance to the last line rather than compare
	// addresses: unsigned throughout, and no wrap when the last line is
	// at the top of the address space.
	subs	r11, r11, r0
	bcc	3f			// start = end on a line boundary: no line
2:	mcr	p15, 0, r0, c7, c14, 1	// DCCIMVAC
	add	r0, r0, r2
	subs	r11, r11, r2
	bhs	2b
3:	mov	r1, #0
	mcr	p15, 0, r1, c7, c10, 4	// CP15DSB
	mcr	p15, 0, r1, c7, c5, 0	// ICIALLU
	mcr	p15, 0, r1, c7, c10, 4	// CP15DSB
	mcr	p15, 0, r1, c7, c5, 4	// CP15ISB
	mov	pc, lr
endfunc mmu_v7_write_back

// mmu_v6_write_back: changes r1, flags; keeps everything else.
// With caches deferred it still invalidates the instruction cache and
// drains the write buffer.
func mmu_v6_write_back
	mov	r1, #0
	tst	r4, #1
	mcreq	p15, 0, r1, c7, c14, 0	// clean and invalidate the whole data cache
	mcr	p15, 0, r1, c7, c5, 0	// invalidate the whole instruction cache
	mcreq	p15, 0, r1, c7, c15, 0	// clean and invalidate the whole unified cache
	mcr	p15, 0, r1, c7, c10, 4	// drain the write buffer
	mov	pc, lr
endfunc mmu_v6_write_back

// whole_dcache_write_back: changes r1, flags; keeps everything else.
func whole_dcache_write_back
	tst	r4, #1
	movne	pc, lr
	mov	r1, #0
	mcr	p15, 0, r1, c7, c14, 0	// clean and invalidate the whole data cache
	mcr	p15, 0, r1, c7, c5, 0	// invalidate the instruction cache
	mcr	p15, 0, r1, c7, c10, 4	// drain the write buffer
	mov	pc, lr
endfunc whole_dcache_write_back

// test_clean_write_back: changes r1, flags; keeps everything else.
// Loops until the processor reports the data cache clean.
func test_clean_write_back
	tst	r4, #1
	movne	pc, lr
1:	mrc	p15, 0, APSR_nzcv, c7, c14, 3	// test, clean and invalidate; Z = clean
	bne	1b
	mov	r1, #0
	mcr	p15, 0, r1, c7, c5, 0	// invalidate the instruction cache
	mcr	p15, 0, r1, c7, c10, 4	// drain the write buffer
	mov	pc, lr
endfunc test_clean_write_back

// write_back_by_reading: changes r0 to r3, r10, flags; keeps everything
// else. Without a clean operation the only way to get dirty lines out is
// to read twice the data cache's size of other memory: this code's own.
func write_back_by_reading
	tst	r4, #1
	movne	pc, lr
	mov	r1, #0x10000		// bytes to read
	mov	r2, #32			// line
	mrc	p15, 0, r3, c0, c0, 1	// CTR
	cmp	r3, r9			// no cache type register: reads as MIDR
	beq	1f
	mov	r1, r3, lsr #CTR_V4_DSIZE_SHIFT
	and	r1, r1, #CTR_V4_DSIZE_MASK
	mov	r10, #1024
	mov	r1, r10, lsl r1
	tst	r3, #CTR_V4_DM
	addne	r1, r1, r1, lsr #1
	mov	r2, r3, lsr #CTR_V4_DLEN_SHIFT
	and	r2, r2, #CTR_V4_DLEN_MASK
	mov	r10, #8
	mov	r2, r10, lsl r2
1:	adr	r0, write_back_by_reading
	bic	r0, r0, #63
	// Counted rather than compared to an end address, so that nothing
	// can wrap.
2:	ldr	r3, [r0], r2
	subs	r1, r1, r2
	bhi	2b
	mov	r0, #0
	mcr	p15, 0, r0, c7, c5, 0	// invalidate the instruction cache
	mcr	p15, 0, r0, c7, c6, 0	// invalidate the data cache
	mcr	p15, 0, r0, c7, c10, 4	// drain the write buffer
	mov	pc, lr
endfunc write_back_by_reading

// mpu_v4_write_back: changes r0 to r3, flags; keeps everything else.
// Cleans every entry by segment and index, segment 7 down to 0, index 63
// down to 0.
func mpu_v4_write_back
	tst	r4, #1
	movne	pc, lr
	mov	r1, #(7 << MPU_V4_SEGMENT_SHIFT)
1:	mov	r2, #(63 << MPU_V4_INDEX_SHIFT)
2:	orr	r3, r2, r1
	mcr	p15, 0, r3, c7, c14, 2	// clean and invalidate by index and segment
	subs	r2, r2, #(1 << MPU_V4_INDEX_SHIFT)
	bhs	2b
	subs	r1, r1, #(1 << MPU_V4_SEGMENT_SHIFT)
	bhs	1b
	mov	r0, #0
	mcr	p15, 0, r0, c7, c5, 0	// invalidate the instruction cache
	mcr	p15, 0, r0, c7, c10, 4	// drain the write buffer
	mov	pc, lr
endfunc mpu_v4_write_back

// mpu_v3_write_back: changes r1, flags; keeps everything else.
// This unified cache writes through, so invalidating it loses nothing.
func mpu_v3_write_back
	tst	r4, #1
	movne	pc, lr
	mov	r1, #0
	mcr	p15, 0, r1, c7, c0, 0	// invalidate the unified cache
	mov	pc, lr
endfunc mpu_v3_write_back
