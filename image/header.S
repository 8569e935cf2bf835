// The first 4 KiB of the image: a boot header that a boot loader jumps into
// and that doubles as the MZ header, then the PE/COFF header that UEFI
// firmware reads. Layout-dependent words are filled in by the linker.
	.syntax unified
	.arm

	.section .head, "ax", %progbits
	.global boot_header
boot_header:
	// EOR r5, r5, #0x4D000 twice: the pair changes nothing, and its first
	// two bytes are "MZ".
	.word	0xE2255A4D, 0xE2255A4D
	.rept	6
	mov	r0, r0
	.endr
	b	startup_entry
	.word	0x016F2818		// image magic
	.word	0			// start address (link address)
	.word	file_end		// end address: the file size
	.word	0x04030201		// byte-order marker
	.word	0x45454545		// tag-table marker
	.word	boot_tag_table
	.word	pe_header - boot_header

pe_header:
	.ascii	"PE\0\0"
	.hword	0x01C2			// Machine: 32-bit ARM (Thumb-capable)
	.hword	2			// NumberOfSections
	.word	0, 0, 0			// TimeDateStamp, symbol table, symbol count
	.hword	optional_header_end - optional_header
	.hword	0x0306			// executable, no line numbers or debug info, 32-bit
optional_header:
	.hword	0x010B			// PE32
	.byte	0x02, 0x14		// linker version
	.word	text_size		// SizeOfCode
	.word	data_virtual_size	// SizeOfInitializedData
	.word	0			// SizeOfUninitializedData
	.word	uefi_image_entry	// AddressOfEntryPoint (ARM code, even)
	.word	text_start		// BaseOfCode
	.word	data_start		// BaseOfData
	.word	0			// ImageBase
	.word	0x1000			// SectionAlignment
	.word	0x200			// FileAlignment
	.hword	0, 0			// operating-system version
	.hword	1, 0			// image version
	.hword	0, 0			// subsystem version
	.word	0			// Win32VersionValue
	.word	size_of_image		// SizeOfImage
	.word	text_start		// SizeOfHeaders
	.word	0			// CheckSum
	.hword	10			// Subsystem: EFI application
	.hword	0			// DllCharacteristics
	.word	0, 0, 0, 0		// stack and heap reserve and commit
	.word	0			// LoaderFlags
	.word	6			// NumberOfRvaAndSizes
	// Export, import, resource, exception, certificate and base-relocation
	// tables are all absent: the code is position independent.
	.fill	12, 4, 0
optional_header_end:

	// Section headers.
	.ascii	".text\0\0\0"
	.word	text_size, text_start, text_size, text_start
	.word	0, 0
	.hword	0, 0
	.word	0x60000020		// code, execute, read
	.ascii	".data\0\0\0"
	.word	data_virtual_size, data_start, data_file_size, data_start
	.word	0, 0
	.hword	0, 0
	.word	0xC0000040		// initialised data, read, write
	.word	0xE320F000, 0xE320F000	// two no-operations, never run
	.balign	0x1000, 0

	// Boot loaders read this table; the image itself never does.
	.section .boot_tag_table, "a", %progbits
	.balign	4
	.global boot_tag_table
boot_tag_table:
	.word	6			// words in this tag
	.ascii	"QRVT"
	.word	size_word		// file offset of the size word
	.word	kernel_bss_bytes	// zeroed memory the kernel proper needs after its bytes
	.word	0x8000			// kernel offset
	.word	0x10000			// heap size
	.word	0			// end of the table
	// Guard value of a stack-protection check this build does not make.
	.global stack_guard_word
stack_guard_word:
	.word	0x000A0DFF
