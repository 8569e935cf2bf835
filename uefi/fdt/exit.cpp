// Leaving the firmware: the final memory map goes into the new tree, boot
// services are left (one retry when the map changed under us), and the
// runtime regions get their virtual addresses.
#include "lib/cstring.h"
#include "uefi/cmdline.h"
#include "uefi/console/console.h"
#include "uefi/fdt/cells.h"
#include "uefi/fdt/device_tree.h"
#include "uefi/pci_dma.h"

extern "C" {
#include "libfdt.h"
}

#define FIXED_DATA(name) __attribute__((section(".data.fixed." #name)))

FIXED_DATA(runtime_virtual_base) uint64_t runtime_virtual_base = 0x20000000;
FIXED_DATA(keep_flat_runtime_map) uint8_t keep_flat_runtime_map = 0;

namespace {

constexpr uint32_t PAGE = EFI_PAGE_SIZE;
constexpr uint64_t SIXTY_FOUR_KIB = 0x10000;
constexpr uint64_t TWO_MIB = 0x200000;

constexpr uint32_t PHYSICAL_START = offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart);
constexpr uint32_t VIRTUAL_START = offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart);
constexpr uint32_t NUMBER_OF_PAGES = offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages);
constexpr uint32_t ATTRIBUTE = offsetof(EFI_MEMORY_DESCRIPTOR, Attribute);

EFI_BOOT_SERVICES* boot() { return system_table->BootServices; }

// The firmware's stride need not keep 64-bit fields aligned.
uint64_t load_u64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, sizeof v);
  return v;
}
void store_u64(uint8_t* p, uint64_t v) { memcpy(p, &v, sizeof v); }

bool is_runtime(const uint8_t* descriptor) {
  return (load_u64(descriptor + ATTRIBUTE) & EFI_MEMORY_RUNTIME) != 0;
}

// Visits every whole descriptor of a map; a stride that cannot hold a
// descriptor visits none.
template <typename Visit>
bool for_each_descriptor(uint8_t* map, uint32_t map_bytes, uint32_t stride, Visit visit) {
  if (stride < sizeof(EFI_MEMORY_DESCRIPTOR)) return false;
  for (uint32_t offset = 0; offset <= map_bytes && map_bytes - offset >= stride;
       offset += stride)
    if (!visit(map + offset)) return false;
  return true;
}

}  // namespace

bool build_runtime_map(uint8_t* map, uint32_t map_bytes, uint32_t descriptor_bytes,
                       uint8_t* runtime_map, uint32_t runtime_room, uint32_t* count) {
  // A local copy: every run packs from the same base.
  uint64_t base = runtime_virtual_base;
  uint64_t used = static_cast<uint64_t>(*count) * descriptor_bytes;
  return for_each_descriptor(map, map_bytes, descriptor_bytes, [&](uint8_t* d) {
    if (!is_runtime(d)) return true;
    const uint64_t physical = load_u64(d + PHYSICAL_START);
    store_u64(d + VIRTUAL_START, physical);
    if (skip_virtual_map) return true;
    if (!keep_flat_runtime_map) {
      const uint64_t span =
          physical + load_u64(d + NUMBER_OF_PAGES) * PAGE - (physical & ~(SIXTY_FOUR_KIB - 1));
      const uint64_t align =
          (physical % TWO_MIB == 0 && span >= TWO_MIB) ? TWO_MIB : SIXTY_FOUR_KIB;
      base = (base + align - 1) & ~(align - 1);
      store_u64(d + VIRTUAL_START, base + physical % SIXTY_FOUR_KIB);
      base += span;
    }
    // The room is the first read's buffer; a final map with more runtime
    // regions than it holds must fail the exit, not overrun it.
    if (used + descriptor_bytes > runtime_room) return false;
    memcpy(runtime_map + used, d, descriptor_bytes);
    used += descriptor_bytes;
    ++*count;
    return true;
  });
}

EFI_STATUS on_final_memory_map(const memory_map_request& request, void* context) {
  const exit_context& exit = *static_cast<const exit_context*>(context);
  *exit.runtime_count = 0;
  if (!build_runtime_map(reinterpret_cast<uint8_t*>(*request.map_address), *request.map_bytes,
                         *request.descriptor_bytes, exit.runtime_map, exit.runtime_room,
                         exit.runtime_count))
    return EFI_LOAD_ERROR;

  void* tree = exit.new_tree;
  const int chosen = fdt_path_offset(tree, "/chosen");
  if (chosen < 0) return EFI_LOAD_ERROR;
  const cell64 start =
      be64(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(*request.map_address)));
  const cell32 size = be32(*request.map_bytes);
  const cell32 descriptor_size = be32(*request.descriptor_bytes);
  const cell32 version = be32(*request.descriptor_version);
  if (fdt_setprop_inplace(tree, chosen, "movra,uefi-mmap-start", &start, sizeof start) != 0 ||
      fdt_setprop_inplace(tree, chosen, "movra,uefi-mmap-size", &size, sizeof size) != 0 ||
      fdt_setprop_inplace(tree, chosen, "movra,uefi-mmap-desc-size", &descriptor_size,
                          sizeof descriptor_size) != 0 ||
      fdt_setprop_inplace(tree, chosen, "movra,uefi-mmap-desc-ver", &version, sizeof version) != 0)
    return EFI_LOAD_ERROR;
  return EFI_SUCCESS;
}

EFI_STATUS leave_boot_services(EFI_HANDLE image_handle, const memory_map_request& request,
                               void* context, final_map_callback callback) {
  EFI_STATUS status = fetch_memory_map(request);
  if (status != EFI_SUCCESS) return status;

  status = callback(request, context);
  if (status != EFI_SUCCESS) {
    boot()->FreePool(*request.map_address);
    return status;
  }

  if (opt_disable_early_pci_dma) stop_pci_bridge_dma();

  status = boot()->ExitBootServices(image_handle, *request.map_key);
  if (status == EFI_SUCCESS) return EFI_SUCCESS;
  // Only a stale map key is worth another try.
  if (status != EFI_INVALID_PARAMETER) {
    boot()->FreePool(*request.map_address);
    return status;
  }

  // Between the two exits only the map may be read again: into the same
  // buffer, with no allocation.
  *request.map_bytes = *request.buffer_bytes;
  status = boot()->GetMemoryMap(request.map_bytes, *request.map_address, request.map_key,
                                request.descriptor_bytes, request.descriptor_version);
  // This read is trusted no more than the first: the callback walks it.
  if (status == EFI_SUCCESS &&
      !memory_map_walkable(*request.map_bytes, *request.descriptor_bytes, *request.buffer_bytes))
    status = EFI_LOAD_ERROR;
  if (status != EFI_SUCCESS) {
    boot()->FreePool(*request.map_address);
    return status;
  }

  status = callback(request, context);
  if (status == EFI_SUCCESS) status = boot()->ExitBootServices(image_handle, *request.map_key);
  if (status != EFI_SUCCESS) {
    boot()->FreePool(*request.map_address);
    return status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS finalize_tree_and_exit(EFI_HANDLE image_handle, uint32_t* new_tree_out,
                                  uint64_t initrd_address, uint64_t initrd_size,
                                  const char* command_line, const void* old_tree,
                                  uint32_t old_tree_size) {
  EFI_MEMORY_DESCRIPTOR* runtime_map = nullptr;
  EFI_MEMORY_DESCRIPTOR* final_memory_map = nullptr;
  UINTN map_bytes = 0, descriptor_bytes = 0, map_key = 0, buffer_bytes = 0;
  uint32_t descriptor_version = 0;
  memory_map_request request{&runtime_map,        &map_bytes, &descriptor_bytes,
                             &descriptor_version, &map_key,   &buffer_bytes};

  EFI_STATUS status = fetch_memory_map(request);
  if (status != EFI_SUCCESS) {
    stub_print("\x01" "3ERROR: Unable to retrieve UEFI memory map.\n");
    return status;
  }
  // The final read reuses the request's variables; the room of the
  // runtime map is this read's buffer size.
  const uint32_t runtime_room = buffer_bytes;

  stub_print("\x01" "6Exiting boot services...\n");
  request.map_address = &final_memory_map;

  uint32_t tree_address = 0;
  if (allocate_pages_below(NEW_TREE_BYTES, &tree_address, 0xffffffffu) != EFI_SUCCESS) {
    stub_print("\x01" "3ERROR: Unable to allocate memory for new device tree.\n");
    boot()->FreePool(runtime_map);
    return EFI_LOAD_ERROR;
  }
  *new_tree_out = tree_address;
  void* tree = reinterpret_cast<void*>(static_cast<uintptr_t>(tree_address));

  if (fill_chosen_node(tree, old_tree, old_tree_size, command_line, initrd_address,
                       initrd_size) != EFI_SUCCESS) {
    stub_print("\x01" "3ERROR: Unable to construct new device tree.\n");
    release_pages(NEW_TREE_BYTES, tree_address);
    boot()->FreePool(runtime_map);
    return EFI_LOAD_ERROR;
  }

  uint32_t runtime_count = 0;
  exit_context context{reinterpret_cast<uint8_t*>(runtime_map), &runtime_count, tree,
                       runtime_room};
  if (leave_boot_services(image_handle, request, &context, on_final_memory_map) != EFI_SUCCESS) {
    stub_print("\x01" "3ERROR: Exit boot services failed.\n");
    release_pages(NEW_TREE_BYTES, tree_address);
    boot()->FreePool(runtime_map);
    return EFI_LOAD_ERROR;
  }

  // Boot services are gone: nothing is printed from here on.
  if (skip_virtual_map) return EFI_SUCCESS;

  // The count is bounded by the room, so the product fits.
  status = system_table->RuntimeServices->SetVirtualAddressMap(
      runtime_count * descriptor_bytes, descriptor_bytes, descriptor_version, runtime_map);
  if (status == EFI_SUCCESS) return EFI_SUCCESS;

  // The firmware kept its physical mapping: the kernel proper must not
  // believe the virtual addresses written into the final map.
  for_each_descriptor(reinterpret_cast<uint8_t*>(final_memory_map), map_bytes, descriptor_bytes,
                      [](uint8_t* d) {
                        if (is_runtime(d)) store_u64(d + VIRTUAL_START, 0);
                        return true;
                      });
  return EFI_SUCCESS;
}
