/* Shims are linked at SHIM_BASE (--defsym; 0 for position-independent ones). */
ENTRY(_start)
SECTIONS
{
  . = SHIM_BASE;
  .text : {
    KEEP(*(.text.shim))
    *(.text .text.*)
    . = ALIGN(4);
    *(.rodata .rodata.*)
    . = ALIGN(4);
    table_start = .;
    KEEP(*(.table))
    table_end = .;
  }
  .data : { *(.data .data.*) }
  .bss : { *(.bss .bss.*) . = ALIGN(8); . += 0x1000; hyp_stack_top = .; . += 0x1000; svc_stack_top = .; }
  /DISCARD/ : { *(.ARM.exidx*) *(.ARM.attributes) *(.comment) }
}
