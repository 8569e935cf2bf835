// Random seed for the kernel proper and the Secure Boot state.
#pragma once
#include <stdint.h>

#include "uefi/efi.h"

inline constexpr uint32_t SECURE_BOOT_UNDETERMINED = 1;
inline constexpr uint32_t SECURE_BOOT_DISABLED = 2;
inline constexpr uint32_t SECURE_BOOT_ENABLED = 3;

// The seed table the kernel proper reads: a little-endian byte count and
// that many seed bytes. A boot loader may have installed one before us.
constexpr EFI_GUID MOVRA_RNG_SEED_TABLE_GUID = {
    0x1ce1e5bc, 0x7ceb, 0x42f2, {0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};
// Vendor of "MokSBStateRT", through which a first-stage loader says that
// it does not validate what it starts.
constexpr EFI_GUID MOK_VENDOR_GUID = {
    0x605dab50, 0xe046, 0x4300, {0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23}};

inline constexpr uint32_t RNG_SEED_FRESH_BYTES = 32;
// An earlier table's bytes are carried over only up to this many.
inline constexpr uint32_t RNG_SEED_MAX_KEPT_BYTES = 512;
inline constexpr uint32_t RNG_SEED_HEADER_BYTES = 4;

// Publishes a seed from the firmware's random number protocol as a
// configuration table, with the bytes of an earlier one appended; never
// stops the road, the result is informative.
EFI_STATUS publish_random_seed();

// Fills buffer with size bytes from the firmware's default RNG algorithm.
// Returns the status of the call that failed, else GetRNG's.
EFI_STATUS read_random_bytes(UINTN size, uint8_t* buffer);

// Device-tree files named on the command line are read only when this
// answers SECURE_BOOT_DISABLED.
uint32_t query_secure_boot_state();
