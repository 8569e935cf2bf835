#include "startup/unpack.h"

extern "C" void emit_string(const char* s) {
  // No output device here: each byte is still read, as a real device
  // driver would, so a message stays a valid string in the image.
  for (const volatile char* p = s; *p; ++p) {
  }
}
