// Not built yet: both steps answer as on firmware that offers neither a
// random number protocol nor readable Secure Boot variables, so no seed is
// published and the state stays undetermined ("dtb=" files are not read).
#include "uefi/random_secure_boot.h"

EFI_STATUS publish_random_seed() { return EFI_NOT_FOUND; }

uint32_t query_secure_boot_state() { return SECURE_BOOT_UNDETERMINED; }
