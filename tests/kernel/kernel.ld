/* The test kernel: linked at 0 but position independent; its loaded bytes
 * are the code, its data (holding its own stack) and the generated padding
 * that sets its size, followed by zero-initialised memory it never touches,
 * which exists so that the image's boot tag table carries a real value. */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(tk_start)

TK_STACK_BYTES = 0x1000;

SECTIONS
{
  . = 0;
  .text : {
    KEEP(*(.text.entry))
    *(.text .text.*)
  }
  .rodata : { *(.rodata .rodata.*) }
  .data : {
    *(.data .data.*)
    tk_got_start = .;
    *(.got .got.* .igot*)
    tk_got_end = .;
    . = ALIGN(8);
    . += TK_STACK_BYTES;
    tk_stack_top = .;
  }
  /* No alignment: the padding makes the loaded length any byte count. */
  .pad : { KEEP(*(.pad)) }
  tk_load_end = .;
  tk_length = tk_load_end;
  .bss tk_load_end (NOLOAD) : {
    /* Nothing clears this memory, so no variable may live in it. */
    tk_bss_inputs = .;
    *(.bss .bss.* COMMON)
    tk_bss_inputs_end = .;
    . += DEFINED(tk_bss_request) ? tk_bss_request : 233336;
  }
  ASSERT(tk_bss_inputs_end == tk_bss_inputs, "the test kernel's variables must be initialised data")
  tk_bss_bytes = SIZEOF(.bss);
  ASSERT(tk_got_end == tk_got_start, "the test kernel must not need a global offset table")
  /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) }
}
