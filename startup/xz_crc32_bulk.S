// The integrity check's word loop: nearly every byte the decoder writes
// passes through here once, so it stays at three instructions a byte plus
// one a word. The C entry xz_crc32 aligns the start, supplies the table's
// address and finishes the tail; nothing here reaches a global.
#include "startup/asm_macros.h"

	.syntax unified
	.arm
	.arch	armv4

	.section .text.xz_crc32_bulk, "ax", %progbits
	.balign	4

// One word of little-endian data: its first byte is its low byte.
.macro crc_word w
	eor	r0, r0, \w
	.rept	4
	and	r12, r0, #0xFF
	ldr	r12, [r3, r12, lsl #2]
	eor	r0, r12, r0, lsr #8
	.endr
.endm

// xz_crc32_bulk: standard procedure call.
// Takes r0 = crc (inverted, as the entry keeps it), r1 = word-aligned
// address, r2 = number of 32-byte blocks (at least 1), r3 = the 256-word
// table.
// Returns r0 = crc after the blocks (still inverted).
// Changes r1, r2, r12, flags; keeps r3 to r11, sp.
func xz_crc32_bulk
	stmfd	sp!, {r4-r11, lr}
1:	ldmia	r1!, {r4-r11}
	crc_word r4
	crc_word r5
	crc_word r6
	crc_word r7
	crc_word r8
	crc_word r9
	crc_word r10
	crc_word r11
	subs	r2, r2, #1
	bne	1b
	ldmfd	sp!, {r4-r11, pc}
endfunc xz_crc32_bulk
