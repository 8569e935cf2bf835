// The stub's memory layer over the firmware's boot services: the memory map
// reader, whole-page allocation below or above an address, page release, and
// the placement of the kernel proper. Addresses and sizes are 32-bit; a zero
// high word goes to the firmware and only the low 32 bits come back.
#pragma once
#include <stdint.h>

#include "uefi/efi.h"

// Where one memory-map read leaves its results: each field points to a
// variable of the caller's. descriptor_version and map_key may be null.
struct memory_map_request {
  EFI_MEMORY_DESCRIPTOR** map_address;  // receives the pool buffer holding the map
  UINTN* map_bytes;                     // in/out size for GetMemoryMap; the map's size
  UINTN* descriptor_bytes;              // the firmware's descriptor stride
  uint32_t* descriptor_version;
  UINTN* map_key;                       // the argument ExitBootServices needs
  UINTN* buffer_bytes;                  // the buffer's allocated size, at least *map_bytes
};

// Reads the map into a new EfiLoaderData pool buffer that keeps room for at
// least 8 more descriptors (the caller frees it with FreePool). A map whose
// descriptor size is smaller than a descriptor, or whose size exceeds the
// buffer, is refused with EFI_LOAD_ERROR, and so is a too-small answer that
// asks for no more room than was offered; nothing stays allocated on failure.
EFI_STATUS fetch_memory_map(const memory_map_request& request);

// Whether a map read into a buffer of buffer_bytes can be walked: its size
// within the buffer and its stride at least a descriptor. Every read of the
// map must pass it before the map is used.
bool memory_map_walkable(UINTN map_bytes, UINTN descriptor_bytes, UINTN buffer_bytes);

// ceil(size / 4096) pages of EfiLoaderData whose every byte lies at or below
// `highest`; the start goes to *address_out only on success.
EFI_STATUS allocate_pages_below(uint32_t size, uint32_t* address_out, uint32_t highest);

// First fit in the firmware's map order: the first free region that holds
// the size, aligned (at least to 4096), at or above `lowest`, wholly below
// 4 GiB, and whose allocation succeeds. EFI_NOT_FOUND when none does.
EFI_STATUS allocate_pages_above(uint32_t size, uint32_t alignment, uint32_t* address_out,
                                uint32_t lowest);

// Gives back the pages of an allocation of `size` bytes; size 0 does nothing.
void release_pages(uint32_t size, uint32_t address);

// Chooses the kernel address (a 2 MiB-aligned base + 0x8000) and keeps the
// 32 MiB from 0x5000 below it. The image size result is always 0. On failure
// none of the outputs is written.
EFI_STATUS reserve_kernel_region(uint32_t* kernel_address_out, uint32_t* image_size_out,
                                 uint32_t* reserve_addr_out, uint32_t* reserve_size_out,
                                 EFI_LOADED_IMAGE_PROTOCOL* loaded_image);

// Copies an image into newly allocated pages, at the preferred address when
// the firmware gives it, else at the first fitting region; *image_address
// receives the new place. The old pages are not released.
EFI_STATUS relocate_image(uint32_t* image_address, uint32_t image_size, uint32_t allocation_size,
                          uint32_t preferred_address, uint32_t alignment, uint32_t lowest);

inline constexpr uint32_t KERNEL_REGION_BLOCK_BYTES = 0x2200000;  // 34 MiB searched for
inline constexpr uint32_t KERNEL_REGION_BYTES = 0x2000000;        // 32 MiB kept
inline constexpr uint32_t KERNEL_REGION_SKIP = 0x3000;  // base to the kept region's start
