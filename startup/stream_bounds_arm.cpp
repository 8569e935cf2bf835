/*
 * Derives the input's length, size word included, from two link symbols.
 */
#include "startup/unpack.h"

extern "C" input_span compressed_input() {
  return {kernel_stream_start, static_cast<uint32_t>(kernel_input_end - kernel_stream_start)};
}
