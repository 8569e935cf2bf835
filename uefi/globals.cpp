// The firmware's system table, saved by the entry. It sits at a fixed place
// of .data so that the image's layout and its checker agree on it.
#include "uefi/efi.h"

__attribute__((section(".data.fixed.system_table"))) EFI_SYSTEM_TABLE* system_table = nullptr;
