/*
 * Returns the span a test stored last; null and empty before.
 */
#include "tests/host/support/stream_seam.h"

input_span test_compressed_input = {nullptr, 0};

extern "C" input_span compressed_input() { return test_compressed_input; }
