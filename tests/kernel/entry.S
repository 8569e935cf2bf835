// First code of the test kernel. It runs wherever the boot stage put it, so
// every address is taken relative to the running pc. The entry registers are
// parked in callee-saved registers before anything else happens, and the
// kernel's own bytes are hashed before the first store, so that the check
// sees them exactly as they were handed over.
	.syntax unified
	.arm
	.arch	armv4

	.section .text.entry, "ax", %progbits
	.global	tk_start
tk_start:
	b	tk_entry
	.ascii	"TKRN"			// magic, for tools that look at the file
	.global	tk_checksum
tk_checksum:
	.word	0			// filled in by the build: hash of bytes [12, length)
	.word	tk_length		// loaded bytes (a link-time constant)
	.word	tk_bss_bytes		// zero-initialised bytes after them

// Hashing starts at offset 12, so the stored value itself is outside it.
	.equ	HASHED_FROM, 12
	.equ	FNV_OFFSET, 0x811C9DC5
	.equ	FNV_PRIME, 0x01000193
	.equ	MODE_HYP, 0x1A

tk_entry:
	mov	r4, r0
	mov	r5, r1
	mov	r6, r2
	mrs	r7, cpsr
	mrc	p15, 0, r8, c1, c0, 0	// SCTLR
	mov	r9, #0
	mov	r10, #0
	and	r0, r7, #0x1F
	cmp	r0, #MODE_HYP
	mrceq	p15, 4, r9, c1, c0, 0	// HSCTLR
	mrceq	p15, 4, r10, c12, c0, 0	// HVBAR
	adr	r11, tk_start

	// FNV-1a over the loaded bytes; r12 is the only scratch register left.
	ldr	r1, [r11, #12]
	add	r1, r11, r1		// end of the loaded bytes
	add	r0, r11, #HASHED_FROM
	ldr	r2, =FNV_OFFSET
	ldr	r3, =FNV_PRIME
1:	cmp	r0, r1
	bhs	2f
	ldrb	r12, [r0], #1
	eor	r2, r2, r12
	mul	r12, r2, r3		// armv4: destination must differ from the first operand
	mov	r2, r12
	b	1b
2:
	// From here on memory may be written: the stack and the state record
	// lie in the kernel's own data.
	ldr	r0, 6f
3:	add	sp, pc, r0
	ldr	r0, 7f
4:	add	r0, pc, r0
	stmia	r0, {r4, r5, r6, r7, r8, r9, r10, r11}
	str	r2, [r0, #32]		// hash as computed
	ldr	r1, [r11, #8]
	str	r1, [r0, #36]		// hash as stored by the build
	bl	tk_main			// never returns
5:	b	5b
6:	.word	tk_stack_top - (3b + 8)
7:	.word	tk_entry_state - (4b + 8)
	.ltorg

	.text
// semihost(op, arg) -> r0. QEMU answers SVC 0x123456 in place; lr is saved
// anyway so that the call is also sound where it is a real exception.
	.global	semihost
	.type	semihost, %function
semihost:
	stmfd	sp!, {r4, lr}
	svc	0x123456
	ldmfd	sp!, {r4, pc}
	.size	semihost, . - semihost

// semihost_block(op, a, b, c) -> r0: the call with its parameter block
// {a, b, c} built on the stack, so that no caller needs an initialised
// array of addresses (it would need relocating).
	.global	semihost_block
	.type	semihost_block, %function
semihost_block:
	stmfd	sp!, {r1, r2, r3, lr}
	mov	r1, sp
	svc	0x123456
	ldmfd	sp!, {r1, r2, r3, pc}
	.size	semihost_block, . - semihost_block

// Coprocessor reads, one per register. Reading a register the processor
// lacks is undefined, so only the harness decides which ones are read.
.macro cp15_reader name, opc1, crn, crm, opc2
	.global	\name
	.type	\name, %function
\name:
	mrc	p15, \opc1, r0, \crn, \crm, \opc2
	mov	pc, lr
	.size	\name, . - \name
.endm

	cp15_reader read_midr, 0, c0, c0, 0
	cp15_reader read_id_mmfr0, 0, c0, c1, 4
	cp15_reader read_ttbr0, 0, c2, c0, 0
	cp15_reader read_ttbcr, 0, c2, c0, 2
	cp15_reader read_dacr, 0, c3, c0, 0
	cp15_reader read_hcr, 4, c1, c1, 0
	cp15_reader read_hdcr, 4, c1, c1, 1
	cp15_reader read_hcptr, 4, c1, c1, 2
	cp15_reader read_hstr, 4, c1, c1, 3
	cp15_reader read_vpidr, 4, c0, c0, 0
	cp15_reader read_vmpidr, 4, c0, c0, 5
	cp15_reader read_icc_hsre, 4, c12, c9, 5
	cp15_reader read_ich_hcr, 4, c12, c11, 0
