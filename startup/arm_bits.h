// Processor-status and control-register bits, usable from assembly and C++.
#pragma once

#ifdef __ASSEMBLER__
#define ARM_BIT(n) (1 << (n))
#else
#define ARM_BIT(n) (1u << (n))
#endif

// Program status register.
#define PSR_MODE_MASK 0x1F
#define PSR_MODE_USR 0x10
#define PSR_MODE_FIQ 0x11
#define PSR_MODE_IRQ 0x12
#define PSR_MODE_SVC 0x13
#define PSR_MODE_ABT 0x17
#define PSR_MODE_HYP 0x1A
#define PSR_MODE_UND 0x1B
#define PSR_MODE_SYS 0x1F
#define PSR_F ARM_BIT(6)
#define PSR_I ARM_BIT(7)
#define PSR_A ARM_BIT(8)
#define PSR_T ARM_BIT(5)
// Control byte of supervisor mode with IRQ and FIQ masked.
#define PSR_SVC_IF_MASKED 0xD3

// System control register (SCTLR) and its hypervisor counterpart (HSCTLR).
#define SCTLR_M ARM_BIT(0)
#define SCTLR_A ARM_BIT(1)
#define SCTLR_C ARM_BIT(2)
#define SCTLR_W ARM_BIT(3)
#define SCTLR_P ARM_BIT(4)
#define SCTLR_CP15BEN ARM_BIT(5)
#define SCTLR_ITD ARM_BIT(7)
#define SCTLR_SED ARM_BIT(8)
#define SCTLR_I ARM_BIT(12)
#define SCTLR_RR ARM_BIT(14)
#define SCTLR_WXN ARM_BIT(19)
#define SCTLR_UWXN ARM_BIT(20)
#define SCTLR_U ARM_BIT(22)
#define SCTLR_TRE ARM_BIT(28)
#define SCTLR_TE ARM_BIT(30)

// ID_MMFR0 VMSA support field.
#define ID_MMFR0_VMSA_MASK 0xF

// Boot-stage constants shared by the start-up code and the image build.
#define KERNEL_OFFSET 0x8000
#define HEAP_BYTES 0x10000
#define STACK_BYTES 0x1000
#define PAGE_TABLE_BYTES 0x4000
#define RAM_GUESS_MASK 0xF8000000
#define MOVE_GAP 0x900
#define MACHINE_NUMBER_UEFI 0xFFFFFFFF
