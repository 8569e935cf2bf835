// A kernel proper for the cache tests on processors whose MMU or protection
// unit registers the main test kernel does not read (ARMv4 and ARMv5 MMUs,
// protection units). Runs at any address. Reports key=value lines through
// semihosting, writes the 16 KiB below its own 16 KiB-rounded entry address
// (where the boot stage's page table lies) to the host file "pt.bin", and
// ends QEMU with exit code 0.
//
// Build with -DPROBE_MMU (TTBR0, DACR) or -DPROBE_MPU (region 7 and the
// cacheable, bufferable and permission registers).
	.syntax unified
	.arm
	.arch	armv4

	.equ	SYS_OPEN, 0x01
	.equ	SYS_CLOSE, 0x02
	.equ	SYS_WRITE0, 0x04
	.equ	SYS_WRITE, 0x05
	.equ	SYS_EXIT_EXTENDED, 0x20

	.section .text, "ax", %progbits
	.global	probe_start
probe_start:
	mov	r4, r0
	mov	r5, r1
	mov	r6, r2
	mrc	p15, 0, r7, c1, c0, 0	// SCTLR, before anything can change it
	adr	r8, probe_start

	adr	r0, k_entry
	mov	r1, r8
	bl	report
	adr	r0, k_r0
	mov	r1, r4
	bl	report
	adr	r0, k_r1
	mov	r1, r5
	bl	report
	adr	r0, k_r2
	mov	r1, r6
	bl	report
	adr	r0, k_sctlr
	mov	r1, r7
	bl	report
	mrc	p15, 0, r1, c0, c0, 0
	adr	r0, k_midr
	bl	report
#ifdef PROBE_MMU
	mrc	p15, 0, r1, c2, c0, 0
	adr	r0, k_ttbr0
	bl	report
	mrc	p15, 0, r1, c3, c0, 0
	adr	r0, k_dacr
	bl	report
#endif
#ifdef PROBE_MPU
	mrc	p15, 0, r1, c6, c7, 0
	adr	r0, k_dregion7
	bl	report
	mrc	p15, 0, r1, c6, c7, 1
	adr	r0, k_iregion7
	bl	report
	mrc	p15, 0, r1, c2, c0, 0
	adr	r0, k_dcacheable
	bl	report
	mrc	p15, 0, r1, c2, c0, 1
	adr	r0, k_icacheable
	bl	report
	mrc	p15, 0, r1, c3, c0, 0
	adr	r0, k_bufferable
	bl	report
	mrc	p15, 0, r1, c5, c0, 0
	adr	r0, k_dap
	bl	report
	mrc	p15, 0, r1, c5, c0, 1
	adr	r0, k_iap
	bl	report
#endif

	// The page-table place: (entry - 16 KiB) rounded down to 16 KiB.
	sub	r9, r8, #0x4000
	mov	r9, r9, lsr #14
	mov	r9, r9, lsl #14
	adr	r0, open_block
	adr	r1, pt_name
	str	r1, [r0]
	mov	r1, r0
	mov	r0, #SYS_OPEN
	svc	0x123456
	cmp	r0, #0
	blt	fail
	mov	r10, r0
	adr	r1, io_block
	str	r10, [r1]
	str	r9, [r1, #4]
	mov	r0, #SYS_WRITE
	svc	0x123456
	cmp	r0, #0
	bne	fail
	adr	r1, io_block
	str	r10, [r1]
	mov	r0, #SYS_CLOSE
	svc	0x123456
	mov	r1, #0
	b	leave
fail:	mov	r1, #2
leave:	adr	r0, exit_block
	str	r1, [r0, #4]
	mov	r1, r0
	mov	r0, #SYS_EXIT_EXTENDED
	svc	0x123456
1:	b	1b

// report: r0 = key (NUL-terminated), r1 = value; prints "key=0xVVVVVVVV\n".
report:
	mov	r12, lr
	mov	r3, r1
	mov	r1, r0
	mov	r0, #SYS_WRITE0
	svc	0x123456
	adr	r1, line
	add	r2, r1, #3		// first hex digit after "=0x"
	mov	r0, #28
2:	mov	lr, r3, lsr r0
	and	lr, lr, #0xF
	cmp	lr, #10
	addlo	lr, lr, #'0'
	addhs	lr, lr, #('a' - 10)
	strb	lr, [r2], #1
	subs	r0, r0, #4
	bpl	2b
	mov	r0, #SYS_WRITE0
	svc	0x123456
	mov	pc, r12

	.balign	4
open_block:
	.word	0, 5, 6			// name, mode "wb", name length
io_block:
	.word	0, 0, 0x4000		// handle, buffer, length
exit_block:
	.word	0x20026, 0
	.balign	4
line:	.ascii	"=0x00000000\n\0"
	.balign	4
pt_name: .asciz	"pt.bin"
	.balign	4
k_entry: .asciz	"entry"
	.balign	4
k_r0:	.asciz	"r0"
	.balign	4
k_r1:	.asciz	"r1"
	.balign	4
k_r2:	.asciz	"r2"
	.balign	4
k_sctlr: .asciz	"sctlr"
	.balign	4
k_midr:	.asciz	"midr"
	.balign	4
k_ttbr0: .asciz	"ttbr0"
	.balign	4
k_dacr:	.asciz	"dacr"
	.balign	4
k_dregion7: .asciz "dregion7"
	.balign	4
k_iregion7: .asciz "iregion7"
	.balign	4
k_dcacheable: .asciz "dcacheable"
	.balign	4
k_icacheable: .asciz "icacheable"
	.balign	4
k_bufferable: .asciz "bufferable"
	.balign	4
k_dap:	.asciz	"dap"
	.balign	4
k_iap:	.asciz	"iap"
