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

// Control-register bit 5 on ARMv4 and ARMv5 (CP15BEN from ARMv7 on).
#define SCTLR_D ARM_BIT(5)
// The three bits the MMU commit turns on, and the caches-off masks.
#define SCTLR_MMU_CACHES_WB (SCTLR_M | SCTLR_C | SCTLR_W)
#define SCTLR_MMU_DCACHE (SCTLR_M | SCTLR_C)

// Translation table base control register.
#define TTBCR_EAE ARM_BIT(31)
#define TTBCR_PD0 ARM_BIT(4)
#define TTBCR_N_MASK 0x7

// Domain access control: every domain manager (no permission checks), or
// domain 0 client (descriptor permissions and execute-never apply).
#define DACR_ALL_MANAGER 0xFFFFFFFF
#define DACR_DOMAIN0_CLIENT 0xFFFFFFFD

// Feature fields read by the cache routines.
#define ID_MMFR1_L1_HARVARD_WHOLE_MASK 0xF0000
#define CTR_DMINLINE_SHIFT 16
#define CTR_DMINLINE_MASK 0xF
#define CTR_V4_DSIZE_SHIFT 18
#define CTR_V4_DSIZE_MASK 0x7
#define CTR_V4_DM ARM_BIT(14)
#define CTR_V4_DLEN_SHIFT 12
#define CTR_V4_DLEN_MASK 0x3

// First-level section descriptors of the identity page table.
#define SECTION_SHIFT 20
#define SECTION_BYTES ARM_BIT(SECTION_SHIFT)
#define SECTION_COUNT 4096
#define SECTION_TYPE 0x2
#define SECTION_B ARM_BIT(2)
#define SECTION_C ARM_BIT(3)
#define SECTION_BIT4 ARM_BIT(4)
#define SECTION_AP_FULL 0xC00
// base | SECTION_COMMON | flags: the flags of a routine family inside the
// RAM window, SECTION_OUTSIDE outside it.
#define SECTION_COMMON (SECTION_AP_FULL | SECTION_TYPE)
#define SECTION_FLAGS_V4 0x1E
#define SECTION_FLAGS_V7 0x0E
#define SECTION_OUTSIDE SECTION_BIT4
#define PAGE_TABLE_ALIGN_BITS 14
#define RAM_WINDOW_ALIGN_BITS 18
#define RAM_WINDOW_BYTES 0x10000000

// Protection unit: region 7 as one 4 GiB region from 0, enabled; its bit in
// the cacheable and bufferable registers; full access in its two bits of the
// access-permission registers; the control bits that turn it on.
#define MPU_REGION_4G_ENABLED 0x3F
#define MPU_REGION7_BIT 0x80
#define MPU_REGION7_AP_FULL 0xC000
#define MPU_V4_CTRL_ON 0x102D
#define MPU_V3_CTRL_ON 0xD
#define MPU_V4_SEGMENT_SHIFT 5
#define MPU_V4_INDEX_SHIFT 26
