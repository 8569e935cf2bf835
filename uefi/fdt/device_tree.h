// The last stretch of the UEFI road: the device tree the kernel proper
// receives, the final memory map written into it, the exit from boot
// services and the runtime virtual map handed back to the firmware.
#pragma once
#include <stdint.h>

#include "uefi/efi.h"
#include "uefi/memory.h"

// Where the runtime regions are packed in virtual space; never advanced.
extern uint64_t runtime_virtual_base;
// Set from the firmware's properties table: runtime regions keep
// virtual = physical in the map handed to SetVirtualAddressMap.
extern uint8_t keep_flat_runtime_map;

// The new tree's pages; the packed tree shrinks inside them.
inline constexpr uint32_t NEW_TREE_BYTES = 0x200000;

// The firmware's tree from its configuration tables when its header is
// valid (its total size goes to *size_out), else null with *size_out
// untouched. An invalid one is reported.
void* find_firmware_device_tree(uint32_t* size_out);

// Builds the new tree (a copy of old_tree, or an empty one when it is
// null), fills /chosen, reads the final memory map into it and leaves boot
// services; then hands the runtime map to SetVirtualAddressMap unless that
// is skipped. 0 means boot services are gone. Any other status means they
// are still there and everything taken here is already released;
// *new_tree_out is written as soon as the tree's pages exist and must not
// be trusted after a failure. old_tree_size is the number of bytes held at
// old_tree (0: unknown, not tested).
EFI_STATUS finalize_tree_and_exit(EFI_HANDLE image_handle, uint32_t* new_tree_out,
                                  uint64_t initrd_address, uint64_t initrd_size,
                                  const char* command_line, const void* old_tree,
                                  uint32_t old_tree_size);

// Opens or creates the tree in NEW_TREE_BYTES at new_tree, drops every
// memory reservation, writes /chosen (with all-ones placeholders for the
// four memory-map properties) and packs it. 0 or EFI_LOAD_ERROR; prints
// only the invalid-header and truncation messages.
EFI_STATUS fill_chosen_node(void* new_tree, const void* old_tree, uint32_t old_tree_size,
                            const char* command_line, uint64_t initrd_address,
                            uint64_t initrd_size);

using final_map_callback = EFI_STATUS (*)(const memory_map_request& request, void* context);

// Reads the final map, runs the callback on it and calls ExitBootServices,
// with one more read, callback and exit only after EFI_INVALID_PARAMETER.
// On failure the map buffer is freed and the failing status returned.
// None of the request's fields may be null.
EFI_STATUS leave_boot_services(EFI_HANDLE image_handle, const memory_map_request& request,
                               void* context, final_map_callback callback);

// What finalize_tree_and_exit hands its callback.
struct exit_context {
  uint8_t* runtime_map;    // buffer of the first map read, lent to the runtime descriptors
  uint32_t* runtime_count;
  void* new_tree;          // packed already
  uint32_t runtime_room;   // bytes of runtime_map, kept from the first read
};

// Builds the runtime map from the final map and writes the map's address
// and shape into /chosen in place. 0, or EFI_LOAD_ERROR when /chosen or a
// placeholder is missing or the runtime map would not fit its room.
EFI_STATUS on_final_memory_map(const memory_map_request& request, void* context);

// Gives every runtime descriptor of the map its virtual address (in the
// map itself) and, unless skip_virtual_map, copies it to the next slot of
// runtime_map, counting in *count. Returns false, leaving the rest of the
// map unwalked, when the next copy would pass runtime_room bytes or the
// stride cannot hold a descriptor.
bool build_runtime_map(uint8_t* map, uint32_t map_bytes, uint32_t descriptor_bytes,
                       uint8_t* runtime_map, uint32_t runtime_room, uint32_t* count);
