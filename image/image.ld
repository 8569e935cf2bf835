/* Layout of the image: linked at 0, each section at the file offset equal to
 * its relative virtual address, so file offset, link address and offset in
 * memory are one number on both roads. */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(boot_header)

KERNEL_OFFSET = 0x8000;
STACK_BYTES = 0x1000;
HEAP_BYTES = 0x10000;
PAGE_TABLE_BYTES = 0x4000;

SECTIONS
{
  . = 0;
  .head : { KEEP(*(.head)) }
  ASSERT(SIZEOF(.head) == 0x1000, "headers must fill 4 KiB")

  .text 0x1000 : {
    text_start = .;
    /* Gaps before aligned hypervisor vector tables are no-operations. */
    FILL(0x0000A0E1)
    KEEP(*(.text.startup.0entry))
    KEEP(*(SORT(.text.startup.1*)))
    KEEP(*(SORT(.text.startup.tail.*)))
    FILL(0)
    *(.text .text.*)
    . = ALIGN(4);
    code_end = .;
    KEEP(*(.boot_tag_table))
    rodata_start = .;
    *(.rodata .rodata.*)
    rodata_end = .;
    KEEP(*(.kernel_stream))
    . = ALIGN(0x1000);
    text_end = .;
  }

  .data : {
    data_start = .;
    got_start = .;
    *(.got) *(.igot)
    got_end = .;
    /* The UEFI stub's globals at fixed offsets. */
    . = data_start + 0x28; KEEP(*(.data.fixed.runtime_virtual_base))
    . = data_start + 0x30; KEEP(*(.data.fixed.system_table))
    . = data_start + 0x34; KEEP(*(.data.fixed.keep_flat_runtime_map))
    . = data_start + 0x38; KEEP(*(.data.fixed.video_request))
    . = data_start + 0x4C; KEEP(*(.data.fixed.cpu_state_table_guid))
    . = data_start + 0x5C; KEEP(*(.data.fixed.screen_info_table_guid))
    . = data_start + 0x6C; KEEP(*(.data.fixed.cpu_state))
    . = data_start + 0x70; KEEP(*(.data.fixed.console_threshold))
    . = data_start + 0x74; KEEP(*(.data.fixed.opt_nokaslr))
    . = data_start + 0x75; KEEP(*(.data.fixed.opt_efi_cleared))
    . = data_start + 0x76; KEEP(*(.data.fixed.opt_noinitrd))
    . = data_start + 0x77; KEEP(*(.data.fixed.opt_nochunk))
    . = data_start + 0x78; KEEP(*(.data.fixed.skip_virtual_map))
    . = data_start + 0x79; KEEP(*(.data.fixed.opt_disable_early_pci_dma))
    . = data_start + 0x7A;
    *(.data .data.*)
    /* The reserved words of the dynamic-linking table part: the image has no
     * dynamic linking, so they stay out of the 10-word table. Code only
     * uses its address as the base that table offsets are counted from. */
    . = ALIGN(4);
    *(.got.plt) *(.igot.plt)
    . = ALIGN(0x200);
    file_end = .;
  }

  .bss (NOLOAD) : {
    zero_data_start = .;
    KEEP(*(SORT(.bss.zdata.*)))
    zero_data_end = .;
    *(.bss .bss.* COMMON)
    zero_data_all_end = .;
  }
  ASSERT(zero_data_all_end == zero_data_end, "only the start-up globals may be zero-initialised")

  stack_top = zero_data_end + STACK_BYTES;
  heap_limit = stack_top + HEAP_BYTES;
  cache_defer_bound = zero_data_end + 0x100000 + PAGE_TABLE_BYTES - 8;

  text_size = text_end - text_start;
  data_file_size = file_end - data_start;
  /* .data reserves the zero-initialised data, the stack and the heap, so
   * that on the UEFI road all of it is memory the firmware gave the image. */
  data_virtual_size = ALIGN(heap_limit, 0x1000) - data_start;
  size_of_image = data_start + data_virtual_size;

  /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) }
}
