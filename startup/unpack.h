// Compiled half of the start-up road: unpacking driver, bump heap, XZ
// wrapper and the fatal-error path. Reached only after the start-up code
// has corrected the global offset table and cleared the zero-initialised
// data; every writable global below is reached through that table.
#pragma once
#include <stdint.h>

extern "C" {

using error_routine = void (*)(const char* message);

// Zero-initialised data, in this order (the image layout depends on it).
extern uint32_t heap_end;
extern uint32_t heap_start;
extern uint32_t output_address;
extern uint32_t machine_number;
extern uint32_t xz_crc32_table[256];
extern int32_t heap_live_count;
extern uint32_t heap_cursor;

// The compressed kernel proper: first byte of the XZ stream and the byte
// after the size word that follows it (link symbols of the image).
extern const uint8_t kernel_stream_start[];
extern const uint8_t kernel_input_end[];

struct input_span {
  const uint8_t* start;
  uint32_t length;
};
// The stream with its size word; a seam on the host, where there is no link.
input_span compressed_input();

void unpack_kernel_proper(uint32_t output, uint32_t heap_from, uint32_t heap_to,
                          uint32_t machine);
int xz_unpack_buffer(const uint8_t* input, uint32_t input_length, uint8_t* output,
                     error_routine error);
void* heap_alloc(int32_t size);
void heap_free(void* pointer);

// The character output: every byte of the string is read, none is shown
// (this configuration has no output device on either road).
void emit_string(const char* s);

[[noreturn]] void halt_with_message(const char* message);
[[noreturn]] void report_division_by_zero();
[[noreturn]] void report_stack_corruption();
[[noreturn]] void report_buffer_overflow(const char* name);

}  // extern "C"
