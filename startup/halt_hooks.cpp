// Fixed-message entries into the fatal-error path.
#include "startup/unpack.h"

extern "C" {

void report_division_by_zero() { halt_with_message("Attempting division by 0!"); }

void report_stack_corruption() {
  halt_with_message("stack-protector: Kernel stack is corrupted\n");
}

void report_buffer_overflow(const char*) { halt_with_message("detected buffer overflow"); }

}  // extern "C"
