// The UEFI road from the firmware's call to the branch into the start-up
// code.
#pragma once
#include <stdint.h>

#include "uefi/efi.h"

// The PE/COFF entry point. Returns a status to the firmware on failure; on
// success it branches to uefi_reentry and never returns.
extern "C" EFI_STATUS uefi_image_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE* table);

// The start-up code's re-entry: r0 = kernel address, r1 = the new tree,
// r2 = the tree's total size. A seam on the host.
extern "C" [[noreturn]] void uefi_reentry(uint32_t kernel_address, uint32_t tree,
                                          uint32_t tree_size);

// Published empty for the kernel proper, which may chain reservations to it.
struct memreserve_table {
  int32_t entry_capacity;
  int32_t entry_count;
  alignas(8) uint64_t next_table;
};
static_assert(sizeof(memreserve_table) == 16);

constexpr EFI_GUID MOVRA_MEMRESERVE_TABLE_GUID = {
    0x888eb0c6, 0x8ede, 0x4ff5, {0xa8, 0xf0, 0x9a, 0xee, 0x5c, 0xb9, 0x77, 0xc2}};

// Highest address for the initial ramdisk: 512 MiB above the kernel
// address rounded down to 4 MiB, at most 0xffffffff.
uint32_t initrd_hard_limit(uint32_t kernel_address);

// keep_flat_runtime_map from the properties table; skip_virtual_map set
// when a runtime-properties table does not offer SetVirtualAddressMap.
void apply_firmware_properties();

// Installs an empty memreserve_table; failures are reported and the road
// goes on.
void publish_empty_memreserve_table();
