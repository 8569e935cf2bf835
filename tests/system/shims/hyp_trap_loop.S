// Test program: installs the stub in HYP mode, then takes an exception in
// HYP mode itself, a hypervisor call (TRAP_HVC) or an undefined
// instruction (TRAP_UNDEF). The stub's table must hold the processor in
// that entry's loop; the test reads the pc through QEMU's monitor.
	.syntax unified
	.arm
	.arch	armv7-a
	.arch_extension virt

	.section .text.shim, "ax", %progbits
	.global	_start
_start:
	ldr	sp, =hyp_stack_top
	bl	prepare_hypervisor_mode
	mov	r0, #0
	.global	trap_point
trap_point:
#if defined(TRAP_UNDEF)
	.inst	0xe7f000f0		// permanently undefined
#else
	hvc	#0
#endif
	.global	fell_through
fell_through:
	b	.

// The stub object's hand-off table refers to this; never reached here.
	.global	jump_to_kernel_proper
jump_to_kernel_proper:
	b	.
	.ltorg
