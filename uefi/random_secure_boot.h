// Random seed for the kernel proper and the Secure Boot state.
#pragma once
#include <stdint.h>

#include "uefi/efi.h"

inline constexpr uint32_t SECURE_BOOT_UNDETERMINED = 1;
inline constexpr uint32_t SECURE_BOOT_DISABLED = 2;
inline constexpr uint32_t SECURE_BOOT_ENABLED = 3;

// Publishes a seed from the firmware's random number protocol as a
// configuration table; never stops the road, the result is informative.
EFI_STATUS publish_random_seed();

// Device-tree files named on the command line are read only when this
// answers SECURE_BOOT_DISABLED.
uint32_t query_secure_boot_state();
