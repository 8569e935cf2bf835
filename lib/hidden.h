// Forced first include of the code that must never reach data through the
// global offset table (the UEFI stub, lib/, libfdt and the RAM-start check).
// Hidden visibility on every declaration lets the compiler address all of it
// PC-relative, so nothing needs relocating on the UEFI road and nothing runs
// through the table before the start-up code has corrected it.
#pragma GCC visibility push(hidden)
