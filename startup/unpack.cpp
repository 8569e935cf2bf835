#include "startup/unpack.h"

#include "xz.h"

extern "C" {

// Each global sits in its own section so the linker script can lay the
// zero-initialised data out in its fixed order.
__attribute__((section(".bss.zdata.0"))) uint32_t heap_end;
__attribute__((section(".bss.zdata.1"))) uint32_t heap_start;
__attribute__((section(".bss.zdata.2"))) uint32_t output_address;
__attribute__((section(".bss.zdata.3"))) uint32_t machine_number;
__attribute__((section(".bss.zdata.5"))) int32_t heap_live_count;
__attribute__((section(".bss.zdata.6"))) uint32_t heap_cursor;

void unpack_kernel_proper(uint32_t output, uint32_t heap_from, uint32_t heap_to,
                          uint32_t machine) {
  output_address = output;
  heap_start = heap_from;
  heap_end = heap_to;
  machine_number = machine;
  emit_string("Uncompressing Movra...");
  const input_span input = compressed_input();
  const int r = xz_unpack_buffer(input.start, input.length, reinterpret_cast<uint8_t*>(output),
                                 halt_with_message);
  if (r != 0) halt_with_message("decompressor returned an error");
  emit_string(" done, booting the kernel.\n");
}

namespace {

uint32_t read_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

const char* message_for(enum xz_ret result) {
  switch (result) {
    case XZ_MEM_ERROR:
      return "XZ decompressor ran out of memory";
    case XZ_FORMAT_ERROR:
      return "Input is not in the XZ format (wrong magic bytes)";
    case XZ_OPTIONS_ERROR:
      return "Input was encoded with settings that are not supported by this XZ decoder";
    case XZ_DATA_ERROR:
    case XZ_BUF_ERROR:
      return "XZ-compressed data is corrupt";
    default:
      return "Bug in the XZ decompressor";
  }
}

}  // namespace

int xz_unpack_buffer(const uint8_t* input, uint32_t input_length, uint8_t* output,
                     error_routine error) {
  xz_crc32_init();
  struct xz_dec* decoder = xz_dec_init(XZ_SINGLE, 0);
  if (!decoder) {
    error("XZ decompressor ran out of memory");
    return -1;
  }
  // The input always ends with the size word. Bounding the output by it
  // keeps a damaged stream from writing past the kernel's room, where the
  // running image (or its moved copy) lies; the decoder then reports the
  // stream as corrupt instead.
  const uint32_t out_limit = input_length >= 4 ? read_le32(input + input_length - 4) : 0;
  struct xz_buf buffer = {};
  buffer.in = input;
  buffer.in_pos = 0;
  buffer.in_size = input_length;
  buffer.out = output;
  buffer.out_pos = 0;
  buffer.out_size = out_limit;
  const enum xz_ret result = xz_dec_run(decoder, &buffer);
  xz_dec_end(decoder);
  if (result == XZ_STREAM_END) return 0;
  error(message_for(result));
  return -1;
}

void* heap_alloc(int32_t size) {
  if (size < 0) return nullptr;
  const uint32_t c = heap_cursor ? heap_cursor : heap_start;
  const uint32_t p = (c + 3) & ~3u;
  // The cursor moves before the bound test: after one failure every later
  // request fails too until the heap empties again.
  heap_cursor = p + static_cast<uint32_t>(size);
  if (heap_cursor > heap_end - 1) return nullptr;
  ++heap_live_count;
  return reinterpret_cast<void*>(p);
}

void heap_free(void*) {
  if (--heap_live_count == 0) heap_cursor = heap_start;
}

}  // extern "C"
