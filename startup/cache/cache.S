// Cache and MMU control, chosen at run time by the main ID register through
// the CPU cache table. No stack, no globals, PC-relative only: it runs from
// the load address, from the moved copy and from the UEFI re-entry.
#include "startup/arm_bits.h"
#include "startup/asm_macros.h"

	.syntax unified
	.arm
	.arch	armv4

	.section .text.startup.1cache, "ax", %progbits
	.balign	4

// enable_caches_and_mmu: takes r4 = kernel address (bit 0 ignored).
// Changes r0-r3, r6, r9-r12, flags; keeps r4, r5, r7, r8, sp.
func enable_caches_and_mmu
	mov	r3, #8
	b	dispatch_cache_routine
endfunc enable_caches_and_mmu

	.section .text.startup.tail.1, "ax", %progbits
	.balign	4

// dispatch_cache_routine: takes r3 = routine offset in a row (8 on, 12 off,
// 16 write back); runs the first matching row's word, which returns to the
// entry point's caller. r9 = MIDR, r12 walks the table.
func dispatch_cache_routine
	mrc	p15, 0, r9, c0, c0, 0
	adr	r12, cpu_cache_table
1:	ldr	r1, [r12]
	ldr	r2, [r12, #4]
	eor	r1, r1, r9
	tst	r1, r2
	addeq	pc, r12, r3		// the row's word is an instruction
	add	r12, r12, #20
	b	1b
endfunc dispatch_cache_routine

	.balign	4
	.global cpu_cache_table
cpu_cache_table:
	// Every other processor: the caches stay as the image found them.
	.word	0x00000000, 0x00000000
	mov	pc, lr
	mov	pc, lr
	mov	pc, lr
	.global cpu_cache_table_end
cpu_cache_table_end:

// disable_caches_and_mmu: takes nothing. Changes r0-r3, r9, r12, flags;
// keeps r4-r8, r10, r11, sp.
func disable_caches_and_mmu
	mov	r3, #12
	b	dispatch_cache_routine
endfunc disable_caches_and_mmu

// write_back_caches: takes r0 = start, r1 = end (exclusive), bit 0 of r4 =
// caches deferred. Changes r0-r3, r9-r12, flags; keeps r4-r8, sp.
func write_back_caches
	mov	r3, #16
	mov	r11, r1
	b	dispatch_cache_routine
endfunc write_back_caches
