/*
 * Throws a copy of the message, so control never returns normally.
 */
#include "tests/host/support/halt_seam.h"

#include "startup/unpack.h"

extern "C" void halt_with_message(const char* message) { throw halted{message}; }
