// The one fatal-error path of the start-up road (target only: it spins;
// host tests put a seam in its place).
#include "startup/unpack.h"

extern "C" void halt_with_message(const char* message) {
  emit_string("\n\n");
  emit_string(message);
  emit_string("\n\n -- System halted");
  for (;;) {
    __asm__ volatile("" ::: "memory");
  }
}
