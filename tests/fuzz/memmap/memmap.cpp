// The memory-map walks under a hostile firmware: the fake firmware's map,
// with each of the first GetMemoryMap answers bent as the input says
// (status, reported size, descriptor stride, a descriptor field), and
// ExitBootServices and SetVirtualAddressMap failing on request.
//
// Input (missing bytes are zeros):
//   mode (fetch_memory_map / finalize_tree_and_exit / allocate_pages_above),
//   stride byte (the fake's stride is 40 + b % 64), option flags,
//   region count and per region: type, start page, pages, runtime flag,
//   8 GetMemoryMap scripts: mask, status, size u32, stride u16,
//     offset u16, value u64 (mask bits 1 status, 2 size: the buffer's
//     size plus the low 16 bits taken as signed, or with bit 16 the u32 as
//     it is, 4 stride, 8 a 64-bit store inside the bytes the firmware was
//     given),
//   4 ExitBootServices bytes, 1 SetVirtualAddressMap byte,
//   allocation size u32, alignment shift, lowest address u32.
// The firmware never writes outside the buffer it was given; every other
// answer may lie.
#include <string.h>

#include <string>
#include <vector>

#include "tests/fuzz/fuzz_common.h"
#include "tests/host/support/road_globals.h"
#include "uefi/cmdline.h"
#include "uefi/fdt/device_tree.h"
#include "uefi/memory.h"

extern "C" {
#include "libfdt.h"
}

namespace {

constexpr const char* NAME = "memmap";
constexpr uint32_t SCRIPTED_READS = 8;

constexpr EFI_STATUS statuses[] = {EFI_SUCCESS, EFI_BUFFER_TOO_SMALL, EFI_INVALID_PARAMETER,
                                   EFI_LOAD_ERROR, EFI_OUT_OF_RESOURCES, EFI_UNSUPPORTED};
EFI_STATUS pick_status(uint8_t b) { return statuses[b % (sizeof statuses / sizeof statuses[0])]; }

struct ReadScript {
  uint8_t mask;
  uint8_t status;
  uint32_t size;
  uint16_t stride;
  uint16_t offset;
  uint64_t value;
};

struct Scenario {
  ReadScript reads[SCRIPTED_READS];
  uint8_t exits[4];
  uint8_t virtual_map;
  uint32_t reads_done = 0, exits_done = 0;
  EFI_STATUS (*get_memory_map)(UINTN*, EFI_MEMORY_DESCRIPTOR*, UINTN*, UINTN*, uint32_t*);
  EFI_STATUS (*exit_boot_services)(EFI_HANDLE, UINTN);
  EFI_STATUS (*set_virtual_address_map)(UINTN, UINTN, uint32_t, EFI_MEMORY_DESCRIPTOR*);
  EFI_STATUS (*allocate_pool)(uint32_t, UINTN, void**);
};
Scenario* scenario = nullptr;

EFI_STATUS hostile_get_memory_map(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key,
                                  UINTN* descriptor_size, uint32_t* version) {
  const UINTN given = size ? *size : 0;
  EFI_STATUS status = scenario->get_memory_map(size, map, key, descriptor_size, version);
  if (scenario->reads_done >= SCRIPTED_READS || size == nullptr) return status;
  const ReadScript& s = scenario->reads[scenario->reads_done++];
  if ((s.mask & 8) && status == EFI_SUCCESS && map != nullptr && given >= 8) {
    const uint32_t offset = s.offset % (given - 7);
    memcpy(reinterpret_cast<uint8_t*>(map) + offset, &s.value, 8);
  }
  if (s.mask & 1) status = pick_status(s.status);
  // Sizes near the buffer's are where an off-by-one hides.
  if (s.mask & 2)
    *size = (s.mask & 16) ? s.size : given + static_cast<int16_t>(s.size & 0xffff);
  if ((s.mask & 4) && descriptor_size != nullptr) *descriptor_size = s.stride;
  return status;
}

// The fake's pool is host memory; a firmware has no more than its RAM to
// give when a lied-about size asks for gigabytes.
EFI_STATUS bounded_allocate_pool(uint32_t type, UINTN size, void** buffer) {
  if (size > (64u << 20)) return EFI_OUT_OF_RESOURCES;
  return scenario->allocate_pool(type, size, buffer);
}

EFI_STATUS hostile_exit_boot_services(EFI_HANDLE image, UINTN key) {
  const uint8_t b = scenario->exits_done < 4 ? scenario->exits[scenario->exits_done++] : 0;
  if (b % 4 == 2) return EFI_INVALID_PARAMETER;
  if (b % 4 == 3) return EFI_LOAD_ERROR;
  return scenario->exit_boot_services(image, key);
}

EFI_STATUS hostile_set_virtual_address_map(UINTN size, UINTN descriptor_size, uint32_t version,
                                           EFI_MEMORY_DESCRIPTOR* map) {
  EFI_STATUS status = scenario->set_virtual_address_map(size, descriptor_size, version, map);
  if (scenario->virtual_map & 1) status = EFI_UNSUPPORTED;
  return status;
}

// The live pool block at p; size 0 when there is none.
fake::PoolBlock block_at(const fake::FakeFirmware& fw, const void* p) {
  for (const fake::PoolBlock& b : fw.pool_blocks())
    if (b.address == p) return b;
  return {nullptr, 0, 0};
}

void nothing_left(const fake::FakeFirmware& fw, const char* after) {
  if (!fw.pool_blocks().empty()) fuzz::fail(NAME, std::string("pool left after a failed ") + after);
  if (!fw.page_allocations().empty())
    fuzz::fail(NAME, std::string("pages left after a failed ") + after);
}

void run_fetch(fake::FakeFirmware& fw) {
  EFI_MEMORY_DESCRIPTOR* map = nullptr;
  UINTN map_bytes = 0, descriptor_bytes = 0, key = 0, buffer_bytes = 0;
  uint32_t version = 0;
  const memory_map_request request{&map, &map_bytes, &descriptor_bytes, &version, &key, &buffer_bytes};
  if (fetch_memory_map(request) != EFI_SUCCESS) return nothing_left(fw, "read");
  const fake::PoolBlock b = block_at(fw, map);
  if (b.address == nullptr || b.size < buffer_bytes) fuzz::fail(NAME, "the map's buffer is not its pool block");
  if (descriptor_bytes < sizeof(EFI_MEMORY_DESCRIPTOR)) fuzz::fail(NAME, "a stride below a descriptor is accepted");
  if (map_bytes > buffer_bytes) fuzz::fail(NAME, "a map larger than its buffer is accepted");
  if ((buffer_bytes - map_bytes) / descriptor_bytes < 8) fuzz::fail(NAME, "less than 8 spare descriptors");
  fw.boot()->FreePool(map);
}

void run_finalize(fake::FakeFirmware& fw) {
  uint32_t tree = 0;
  const EFI_STATUS status = finalize_tree_and_exit(fw.image_handle(), &tree, 0, 0, "fuzz", nullptr, 0);
  if (status != EFI_SUCCESS) {
    if (fw.boot_services_exited()) fuzz::fail(NAME, "a failure reported after boot services were left");
    return nothing_left(fw, "exit");
  }
  if (!fw.boot_services_exited()) fuzz::fail(NAME, "success without leaving boot services");
  const void* t = reinterpret_cast<const void*>(static_cast<uintptr_t>(tree));
  const int chosen = fdt_path_offset(t, "/chosen");
  int n = 0;
  const uint8_t* start = static_cast<const uint8_t*>(fdt_getprop(t, chosen, "movra,uefi-mmap-start", &n));
  const uint8_t* size = static_cast<const uint8_t*>(fdt_getprop(t, chosen, "movra,uefi-mmap-size", &n));
  const uint8_t* stride = static_cast<const uint8_t*>(fdt_getprop(t, chosen, "movra,uefi-mmap-desc-size", &n));
  if (!start || !size || !stride) fuzz::fail(NAME, "the final map is not in /chosen");
  auto be32 = [](const uint8_t* p) { return uint32_t{p[0]} << 24 | p[1] << 16 | p[2] << 8 | p[3]; };
  const fake::PoolBlock b =
      block_at(fw, reinterpret_cast<void*>(static_cast<uintptr_t>(be32(start + 4))));
  if (b.address == nullptr) fuzz::fail(NAME, "the final map in /chosen is no live pool block");
  if (be32(size) > b.size) fuzz::fail(NAME, "the kernel is told of a map larger than its buffer");
  if (be32(stride) < sizeof(EFI_MEMORY_DESCRIPTOR)) fuzz::fail(NAME, "the kernel is told of a stride below a descriptor");
}

void run_allocate(fake::FakeFirmware& fw, uint32_t size, uint32_t alignment, uint32_t lowest) {
  uint32_t address = 0;
  const EFI_STATUS status = allocate_pages_above(size, alignment, &address, lowest);
  if (!fw.pool_blocks().empty()) fuzz::fail(NAME, "the map's buffer stays after a placement");
  if (status != EFI_SUCCESS) {
    if (!fw.page_allocations().empty()) fuzz::fail(NAME, "pages left after a failed placement");
    return;
  }
  const uint32_t a = alignment < 4096 ? 4096 : alignment;
  if (address % a != 0 || address < lowest) fuzz::fail(NAME, "placement misaligned or below its floor");
  if (fw.page_allocations().size() != 1 || fw.page_allocations()[0].address != address)
    fuzz::fail(NAME, "the placement is not the one allocation");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Reader in{data, size};
  const uint8_t mode = in.u8() % 3;
  fake::Options o;
  o.ram_bytes = 8u << 20;
  o.descriptor_size = 40 + in.u8() % 64;
  const uint8_t flags = in.u8();
  o.map_descending = flags & 1;
  o.pool_changes_map_key = flags & 2;

  reset_road_globals();
  skip_virtual_map = (flags >> 2) & 1;
  keep_flat_runtime_map = (flags >> 3) & 1;
  fake::FakeFirmware fw(o);
  for (uint8_t n = in.u8() % 6; n > 0; --n) {
    const uint32_t type = in.u8() % 15;
    const uint64_t start = uint64_t{in.u32()} * 4096;
    const uint64_t pages = in.u16();
    const uint64_t attribute = EFI_MEMORY_WB | ((in.u8() & 1) ? EFI_MEMORY_RUNTIME : 0);
    fw.add_memory_region(type, start, pages, attribute);
  }

  Scenario s{};
  for (ReadScript& r : s.reads) {
    r.mask = in.u8();
    r.status = in.u8();
    r.size = in.u32();
    r.stride = in.u16();
    r.offset = in.u16();
    r.value = in.u64();
  }
  for (uint8_t& e : s.exits) e = in.u8();
  s.virtual_map = in.u8();
  const uint32_t allocation = 1 + in.u32() % (4u << 20);  // callers never ask for 0
  const uint32_t alignment = 1u << (in.u8() % 24);
  const uint32_t lowest = in.u32();

  s.get_memory_map = fw.boot()->GetMemoryMap;
  s.exit_boot_services = fw.boot()->ExitBootServices;
  s.set_virtual_address_map = fw.runtime()->SetVirtualAddressMap;
  s.allocate_pool = fw.boot()->AllocatePool;
  scenario = &s;
  fw.boot()->AllocatePool = bounded_allocate_pool;
  fw.boot()->GetMemoryMap = hostile_get_memory_map;
  fw.boot()->ExitBootServices = hostile_exit_boot_services;
  fw.runtime()->SetVirtualAddressMap = hostile_set_virtual_address_map;

  if (mode == 0) run_fetch(fw);
  else if (mode == 1) run_finalize(fw);
  else run_allocate(fw, allocation, alignment, lowest);
  fuzz::check_books(NAME, fw);
  scenario = nullptr;
  return 0;
}
