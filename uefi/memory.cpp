// Memory services of the stub and the placement of the kernel proper.
#include "uefi/memory.h"

#include "lib/cstring.h"
#include "uefi/console/console.h"

namespace {

constexpr uint32_t PAGE = EFI_PAGE_SIZE;
constexpr uint32_t TWO_MIB = 0x200000;
constexpr uint32_t SPARE_DESCRIPTORS = 8;
constexpr uint32_t FIRST_READ_DESCRIPTORS = 32;
constexpr uint64_t FOUR_GIB = 0x100000000ull;
// Pages of a region that alone reach past 4 GiB from any start below it.
constexpr uint64_t PAGES_IN_FOUR_GIB = FOUR_GIB / PAGE;

EFI_BOOT_SERVICES* boot() { return system_table->BootServices; }

// Descriptors sit at the firmware's stride, which need not keep 8-byte
// fields aligned: read them byte by byte.
uint32_t load_u32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}
uint64_t load_u64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

// ceil(size / 4096) for every 32-bit size, without the wrap of size + 4095.
uint32_t pages_for(uint32_t size) { return size == 0 ? 0 : (size - 1) / PAGE + 1; }

// A size that rounds up past the last page of 32-bit space has no page
// count the stub could hand out and take back consistently.
constexpr uint32_t LARGEST_PAGE_ROUNDED = 0xFFFFF000u;

}  // namespace

bool memory_map_walkable(UINTN map_bytes, UINTN descriptor_bytes, UINTN buffer_bytes) {
  // A stride that cannot hold a descriptor would make every walk read past
  // its entries (and a zero one divide by zero); a map larger than the
  // buffer it was read into cannot be walked at all.
  return descriptor_bytes >= sizeof(EFI_MEMORY_DESCRIPTOR) && map_bytes <= buffer_bytes;
}

EFI_STATUS fetch_memory_map(const memory_map_request& request) {
  UINTN buffer_size = sizeof(EFI_MEMORY_DESCRIPTOR) * FIRST_READ_DESCRIPTORS;
  *request.descriptor_bytes = sizeof(EFI_MEMORY_DESCRIPTOR);
  *request.map_bytes = buffer_size;
  *request.buffer_bytes = buffer_size;

  for (;;) {
    void* buffer = nullptr;
    EFI_STATUS status = boot()->AllocatePool(EfiLoaderData, buffer_size, &buffer);
    if (status != EFI_SUCCESS) return status;

    UINTN key = 0;
    uint32_t version = 0;
    *request.descriptor_bytes = 0;
    status = boot()->GetMemoryMap(request.map_bytes, static_cast<EFI_MEMORY_DESCRIPTOR*>(buffer),
                                  &key, request.descriptor_bytes, &version);
    if (status != EFI_SUCCESS && status != EFI_BUFFER_TOO_SMALL) {
      boot()->FreePool(buffer);
      return status;
    }

    const UINTN reported = *request.map_bytes;
    const UINTN stride = *request.descriptor_bytes;
    // Only a map that was read has a shape to check; firmware may leave
    // the descriptor size unset while it asks for more room. A request for
    // no more room than was offered would repeat this read for ever.
    if (status == EFI_SUCCESS ? !memory_map_walkable(reported, stride, buffer_size)
                              : reported <= buffer_size) {
      boot()->FreePool(buffer);
      return EFI_LOAD_ERROR;
    }
    if (status == EFI_SUCCESS && (buffer_size - reported) / stride >= SPARE_DESCRIPTORS) {
      if (request.map_key) *request.map_key = key;
      if (request.descriptor_version) *request.descriptor_version = version;
      *request.map_address = static_cast<EFI_MEMORY_DESCRIPTOR*>(buffer);
      return EFI_SUCCESS;
    }

    // Too small, or too little spare room: grow to the reported size plus
    // room for 8 descriptors, refusing a size that would wrap.
    boot()->FreePool(buffer);
    if (stride > (UINT32_MAX - reported) / SPARE_DESCRIPTORS) return EFI_LOAD_ERROR;
    buffer_size = reported + SPARE_DESCRIPTORS * stride;
    *request.map_bytes = buffer_size;
    *request.buffer_bytes = buffer_size;
  }
}

EFI_STATUS allocate_pages_below(uint32_t size, uint32_t* address_out, uint32_t highest) {
  if (size > LARGEST_PAGE_ROUNDED) return EFI_OUT_OF_RESOURCES;
  // The last byte of the last whole page ending at or below `highest`.
  // Only 0xffffffff may wrap here (to itself); below the first page end no
  // page fits at all.
  const uint32_t page_end = (highest + 1) & ~(PAGE - 1);
  if (page_end == 0 && highest != UINT32_MAX) return EFI_NOT_FOUND;
  EFI_PHYSICAL_ADDRESS address = static_cast<uint32_t>(page_end - 1);
  const EFI_STATUS status =
      boot()->AllocatePages(AllocateMaxAddress, EfiLoaderData, pages_for(size), &address);
  if (status == EFI_SUCCESS) *address_out = static_cast<uint32_t>(address);
  return status;
}

void release_pages(uint32_t size, uint32_t address) {
  if (size == 0) return;
  boot()->FreePages(address, pages_for(size));
}

EFI_STATUS allocate_pages_above(uint32_t size, uint32_t alignment, uint32_t* address_out,
                                uint32_t lowest) {
  if (size > LARGEST_PAGE_ROUNDED) return EFI_OUT_OF_RESOURCES;

  EFI_MEMORY_DESCRIPTOR* map = nullptr;
  UINTN map_bytes = 0, descriptor_bytes = 0, buffer_bytes = 0;
  const memory_map_request request{&map, &map_bytes, &descriptor_bytes, nullptr, nullptr,
                                   &buffer_bytes};
  EFI_STATUS status = fetch_memory_map(request);
  if (status != EFI_SUCCESS) return status;

  const uint32_t rounded = ((size - 1) | (PAGE - 1)) + 1;
  const uint32_t pages = rounded / PAGE;
  const uint64_t align = alignment < PAGE ? PAGE : alignment;

  status = EFI_NOT_FOUND;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(map);
  const uint32_t count = map_bytes / descriptor_bytes;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* d = bytes + i * descriptor_bytes;
    if (load_u32(d + offsetof(EFI_MEMORY_DESCRIPTOR, Type)) != EfiConventionalMemory) continue;
    const uint64_t region_pages = load_u64(d + offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages));
    if (region_pages < pages) continue;
    const uint64_t region_start = load_u64(d + offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart));
    // Addresses are kept in 32 bits: a block must lie wholly below 4 GiB.
    if (region_start >= FOUR_GIB) continue;
    // Capping the page count keeps the end computation from wrapping and
    // changes no answer, since a capped region already reaches 4 GiB.
    const uint64_t region_end =
        region_start + (region_pages < PAGES_IN_FOUR_GIB ? region_pages : PAGES_IN_FOUR_GIB) * PAGE;
    uint64_t start = region_start > lowest ? region_start : lowest;
    start = ((start - 1) | (align - 1)) + 1;
    const uint64_t end = start + rounded;
    if (region_end < end || end > FOUR_GIB) continue;
    EFI_PHYSICAL_ADDRESS address = start;
    if (boot()->AllocatePages(AllocateAddress, EfiLoaderData, pages, &address) == EFI_SUCCESS) {
      *address_out = static_cast<uint32_t>(start);
      status = EFI_SUCCESS;
      break;
    }
  }
  boot()->FreePool(map);
  return status;
}

EFI_STATUS reserve_kernel_region(uint32_t* kernel_address_out, uint32_t* image_size_out,
                                 uint32_t* reserve_addr_out, uint32_t* reserve_size_out,
                                 EFI_LOADED_IMAGE_PROTOCOL* /*loaded_image*/) {
  uint32_t block = 0;
  const EFI_STATUS status = allocate_pages_above(KERNEL_REGION_BLOCK_BYTES, PAGE, &block, 0);
  if (status != EFI_SUCCESS) {
    stub_print("\x01" "3ERROR: Unable to allocate memory for uncompressed kernel.\n");
    return status;
  }

  uint32_t kernel_base;
  if ((block & (TWO_MIB - 1)) <= KERNEL_REGION_SKIP) {
    kernel_base = block & ~(TWO_MIB - 1);
  } else {
    kernel_base = ((block - 1) | (TWO_MIB - 1)) + 1;
    stub_print("\x01" "6Free memory starts at 0x%lx, setting kernel_base to 0x%lx\n",
               static_cast<unsigned long>(block), static_cast<unsigned long>(kernel_base));
  }
  const uint32_t reserve_addr = kernel_base + KERNEL_REGION_SKIP;
  const uint32_t kept_end = reserve_addr + KERNEL_REGION_BYTES;

  // The kept region always lies inside the block, so both remainders are
  // whole pages of it; the firmware's answers change nothing here.
  if (reserve_addr > block) boot()->FreePages(block, (reserve_addr - block) / PAGE);
  boot()->FreePages(kept_end, (block + KERNEL_REGION_BLOCK_BYTES - kept_end) / PAGE);

  const uint32_t kernel_address = kernel_base + 0x8000;
  *kernel_address_out = kernel_address;
  *image_size_out = 0;
  *reserve_addr_out = reserve_addr;
  *reserve_size_out = KERNEL_REGION_BYTES;
  stub_print("\x01" "7DEBUG: image addr == 0x%lx, reserve_addr == 0x%lx\n",
             static_cast<unsigned long>(kernel_address), static_cast<unsigned long>(reserve_addr));
  return EFI_SUCCESS;
}

EFI_STATUS relocate_image(uint32_t* image_address, uint32_t image_size, uint32_t allocation_size,
                          uint32_t preferred_address, uint32_t alignment, uint32_t lowest) {
  if (image_address == nullptr || image_size == 0 || allocation_size == 0 ||
      image_size > allocation_size)
    return EFI_INVALID_PARAMETER;
  if (allocation_size > LARGEST_PAGE_ROUNDED) return EFI_OUT_OF_RESOURCES;

  uint32_t new_address = preferred_address;
  EFI_PHYSICAL_ADDRESS preferred = preferred_address;
  if (boot()->AllocatePages(AllocateAddress, EfiLoaderData, pages_for(allocation_size),
                            &preferred) != EFI_SUCCESS) {
    const EFI_STATUS status = allocate_pages_above(allocation_size, alignment, &new_address, lowest);
    if (status != EFI_SUCCESS) {
      stub_print("\x01" "3ERROR: Failed to allocate usable memory for kernel.\n");
      return status;
    }
  }
  memmove(reinterpret_cast<void*>(static_cast<uintptr_t>(new_address)),
          reinterpret_cast<const void*>(static_cast<uintptr_t>(*image_address)), image_size);
  *image_address = new_address;
  return EFI_SUCCESS;
}
