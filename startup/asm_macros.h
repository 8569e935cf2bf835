// Assembly helpers shared by the start-up, cache and hypervisor code.
#pragma once
#ifdef __ASSEMBLER__

// Every routine is bracketed so that its symbol has a type and a size; the
// register contract stands in the comment above each one.
.macro func name
	.global \name
	.type \name, %function
\name:
.endm

.macro endfunc name
	.size \name, . - \name
.endm

// Address of a symbol in another section, PC-relative: the image runs
// wherever it was loaded, so no absolute address may be used here.
.macro adr_far reg, sym
	ldr	\reg, 9998f
9997:	add	\reg, pc, \reg
	b	9999f
9998:	.word	\sym - (9997b + 8)
9999:
.endm

// The size word, read byte by byte because it lies at any alignment.
// Takes the word's address in \addr; returns the value in \out; uses \tmp.
.macro load_le32_bytes out, addr, tmp
	ldrb	\out, [\addr]
	ldrb	\tmp, [\addr, #1]
	orr	\out, \out, \tmp, lsl #8
	ldrb	\tmp, [\addr, #2]
	orr	\out, \out, \tmp, lsl #16
	ldrb	\tmp, [\addr, #3]
	orr	\out, \out, \tmp, lsl #24
.endm

#endif
