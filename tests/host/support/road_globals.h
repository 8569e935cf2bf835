// Shared set-up of the tests that run the whole UEFI road on the fake firmware.
#pragma once
#include <cstdint>

#include "tests/host/support/fake_firmware.h"

// Puts every global the road reads or writes back to its load-time value.
void reset_road_globals();

// Marks firmware memory up to the first 2 MiB boundary 4 MiB into RAM, so
// that the kernel block starts on a boundary and the placement prints
// nothing; returns that boundary.
uint32_t shape_road_ram(fake::FakeFirmware& fw);
