// The one fatal-error path of the start-up road (target only: it spins).
#include "startup/unpack.h"

extern "C" {

void halt_with_message(const char* message) {
  emit_string("\n\n");
  emit_string(message);
  emit_string("\n\n -- System halted");
  for (;;) {
    __asm__ volatile("" ::: "memory");
  }
}

void report_division_by_zero() { halt_with_message("Attempting division by 0!"); }

void report_stack_corruption() {
  halt_with_message("stack-protector: Kernel stack is corrupted\n");
}

void report_buffer_overflow(const char*) { halt_with_message("detected buffer overflow"); }

}  // extern "C"
