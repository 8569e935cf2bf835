// Calls the image's integrity check from a bare machine: the table fill
// once, then the C entry on each case of a table the test loads, storing
// each result. The registers the procedure call must keep are stored after
// the results; all of it goes to the host file crc.bin.
// Linked at its load address (SHIM_BASE) for its stack.
	.syntax unified
	.arm
	.arch	armv4

#define SYS_OPEN 0x01
#define SYS_CLOSE 0x02
#define SYS_WRITE 0x05
#define SYS_EXIT_EXTENDED 0x20

	.section .text.shim, "ax", %progbits
	.global	_start
_start:
	ldr	sp, =svc_stack_top
	adr	r12, params
	ldmia	r12, {r4-r8}		// init, entry, cases, count, results
	ldr	r9, =0x99999999
	ldr	r10, =0xAAAAAAAA
	ldr	r11, =0xBBBBBBBB
	mov	lr, pc
	mov	pc, r4
1:	subs	r7, r7, #1
	bmi	2f
	ldmia	r6!, {r0-r2}		// address, length, running value
	mov	lr, pc
	mov	pc, r5
	str	r0, [r8], #4
	b	1b
2:	stmia	r8!, {r4-r11}
	str	sp, [r8], #4

	adr	r12, params
	ldr	r4, [r12, #16]		// results
	sub	r5, r8, r4		// their length
	adr	r1, open_block
	mov	r0, #SYS_OPEN
	svc	0x123456
	cmp	r0, #0
	blt	fail
	adr	r1, io_block
	stmia	r1, {r0, r4, r5}
	mov	r6, r0
	mov	r0, #SYS_WRITE
	svc	0x123456
	cmp	r0, #0
	bne	fail
	adr	r1, io_block
	str	r6, [r1]
	mov	r0, #SYS_CLOSE
	svc	0x123456
	mov	r2, #0
	b	leave
fail:	mov	r2, #3
leave:	adr	r1, exit_block
	str	r2, [r1, #4]
	mov	r0, #SYS_EXIT_EXTENDED
	svc	0x123456
3:	b	3b
	.ltorg

	.balign	4
open_block:
	.word	file_name, 5, file_name_end - file_name - 1	// mode 5: "wb"
io_block:
	.word	0, 0, 0
exit_block:
	.word	0x20026, 0
file_name:
	.asciz	"crc.bin"
file_name_end:

	.balign	16
	.global	params
// xz_crc32_init, xz_crc32, case table (address, length, running value),
// number of cases, where the results go
params:
	.word	0, 0, 0, 0, 0
