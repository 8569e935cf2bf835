// Leaving boot services: the runtime virtual map, the final memory map in
// the tree, the single retry after a stale map key, SetVirtualAddressMap,
// and what every failure releases.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/host/support/fake_firmware.h"
#include "tests/host/uefi_fdt/tree_util.h"
#include "uefi/cmdline.h"
#include "uefi/fdt/device_tree.h"

namespace {

using fake::FakeFirmware;
using fake::Service;
using fake::shown_lines;
using namespace tree_util;

constexpr uint64_t B = 0x20000000;  // runtime_virtual_base
constexpr uint64_t KIB = 1024, MIB = 1024 * 1024;
constexpr uint64_t RUNTIME = EFI_MEMORY_RUNTIME | EFI_MEMORY_WB;

// The runtime sequence whose virtual addresses are known, in map order.
struct Region {
  // The expected address depends on the regions before it: each one is placed after the previous
  // end, rounded up to the alignment its physical address and size call for.
  uint64_t physical, pages, expected_virtual;
};
// Traced from B: the first region ends at B + 2 MiB. The second keeps its 16 KiB offset within a
// 64 KiB block and ends at 28 KiB, so the third moves up to 64 KiB. The fourth goes up to the next
// 2 MiB boundary, B + 4 MiB, and ends at B + 8 MiB, where the last one fits without a gap.
// Changing an entry shifts those after it.
const Region sequence[] = {
    {0x60000000, 512, B},                          // 2 MiB-aligned, 2 MiB
    {0x60404000, 3, B + 2 * MIB + 16 * KIB},       // 16 KiB into a 64 KiB block
    {0x60410000, 1, B + 2 * MIB + 64 * KIB},       // 64 KiB-aligned
    {0x60600000, 1024, B + 4 * MIB},               // 2 MiB-aligned, 4 MiB
    {0x60a10000, 1024, B + 8 * MIB},               // 64 KiB-aligned, 4 MiB
};

// Steps by the stride the firmware reports, which may exceed sizeof(EFI_MEMORY_DESCRIPTOR), and
// copies out just the known fields. A partial descriptor at the end is dropped. The stride must be
// at least the size of a descriptor; with 0 the loop would not advance.
std::vector<EFI_MEMORY_DESCRIPTOR> read_map(const void* map, uint32_t bytes, uint32_t stride) {
  std::vector<EFI_MEMORY_DESCRIPTOR> list;
  for (uint32_t offset = 0; offset + stride <= bytes; offset += stride) {
    EFI_MEMORY_DESCRIPTOR d;
    memcpy(&d, static_cast<const uint8_t*>(map) + offset, sizeof d);
    list.push_back(d);
  }
  return list;
}

// Addresses in the tree and in new_tree are plain integers. The fake's memory is real host memory,
// so they can be turned into pointers and read.
void* at(uint64_t address) { return reinterpret_cast<void*>(static_cast<uintptr_t>(address)); }

// These flags are globals, so a test that sets one would change the addresses expected by the
// next. The fixtures call this both before and after each test.
void reset_flags() {
  skip_virtual_map = 0;
  keep_flat_runtime_map = 0;
  opt_disable_early_pci_dma = 0;
}

// ---- build_runtime_map on its own ------------------------------------------

// A map of the known sequence with non-runtime descriptors between its
// entries, at any stride.
std::vector<uint8_t> sequence_map(uint32_t stride) {
  std::vector<uint8_t> map;
  auto add = [&](uint32_t type, uint64_t start, uint64_t pages, uint64_t attribute) {
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = type;
    d.PhysicalStart = start;
    // A non-zero start value makes it visible when a runtime descriptor was not given an address,
    // or when another descriptor was written by mistake.
    d.VirtualStart = 0x5a5a5a5a;
    d.NumberOfPages = pages;
    d.Attribute = attribute;
    const size_t offset = map.size();
    map.resize(offset + stride, 0xee);  // bytes beyond the descriptor travel with it
    memcpy(map.data() + offset, &d, sizeof d);
  };
  // With this entry first and a boot services entry after each runtime one, the map has 11
  // descriptors and runtime region i is at index 1 + 2 * i. The tests below rely on that, and on
  // the even indexes not being runtime.
  add(EfiConventionalMemory, 0x40000000, 0x1000, EFI_MEMORY_WB);
  for (const Region& r : sequence) {
    add(EfiRuntimeServicesData, r.physical, r.pages, RUNTIME);
    add(EfiBootServicesData, r.physical + r.pages * EFI_PAGE_SIZE, 1, EFI_MEMORY_WB);
  }
  return map;
}

class BuildRuntimeMap : public testing::Test {
 protected:
  void SetUp() override { reset_flags(); }
  void TearDown() override { reset_flags(); }
};

TEST_F(BuildRuntimeMap, PacksRegionsUpwardsInMapOrder) {
  // 40 is the smallest stride that holds a descriptor. At 44 the second one starts at an offset
  // that is not a multiple of 8, so code that assumes aligned descriptors or a fixed size goes
  // wrong here.
  for (uint32_t stride : {40u, 44u, 48u, 64u}) {
    SCOPED_TRACE(stride);
    std::vector<uint8_t> map = sequence_map(stride);
    const std::vector<uint8_t> before = map;
    // Room for exactly the five runtime descriptors, which must be enough: the others in the map
    // may not be counted against it.
    std::vector<uint8_t> runtime(5 * stride, 0);
    uint32_t count = 0;
    ASSERT_TRUE(build_runtime_map(map.data(), static_cast<uint32_t>(map.size()), stride,
                                  runtime.data(), static_cast<uint32_t>(runtime.size()), &count));
    ASSERT_EQ(count, 5u);
    const auto walked = read_map(map.data(), static_cast<uint32_t>(map.size()), stride);
    const auto copied = read_map(runtime.data(), static_cast<uint32_t>(runtime.size()), stride);
    for (size_t i = 0; i < 5; ++i) {
      const EFI_MEMORY_DESCRIPTOR& d = walked[1 + 2 * i];
      EXPECT_EQ(d.VirtualStart, sequence[i].expected_virtual) << i;
      // The runtime slot is the whole descriptor as it now stands in the map.
      EXPECT_EQ(0, memcmp(runtime.data() + i * stride, map.data() + (1 + 2 * i) * stride, stride));
      EXPECT_EQ(copied[i].PhysicalStart, sequence[i].physical);
    }
    // Everything not runtime is left alone, byte for byte.
    for (size_t i = 0; i < walked.size(); i += 2)
      EXPECT_EQ(0, memcmp(map.data() + i * stride, before.data() + i * stride, stride)) << i;
  }
  EXPECT_EQ(runtime_virtual_base, B) << "the base is read, never advanced";
}

TEST_F(BuildRuntimeMap, FlagsKeepVirtualEqualToPhysical) {
  const uint32_t stride = 48;
  // Sets one flag at a time. Both keep virtual addresses equal to physical ones in the map, but
  // they differ in whether the runtime copy is filled.
  for (int skip : {0, 1}) {
    SCOPED_TRACE(skip ? "skip_virtual_map" : "keep_flat_runtime_map");
    skip_virtual_map = static_cast<uint8_t>(skip);
    keep_flat_runtime_map = static_cast<uint8_t>(!skip);
    std::vector<uint8_t> map = sequence_map(stride);
    // Filled with a known byte, so a copy made although the map is to be skipped would show.
    std::vector<uint8_t> runtime(5 * stride, 0x11);
    uint32_t count = 0;
    ASSERT_TRUE(build_runtime_map(map.data(), static_cast<uint32_t>(map.size()), stride,
                                  runtime.data(), static_cast<uint32_t>(runtime.size()), &count));
    const auto walked = read_map(map.data(), static_cast<uint32_t>(map.size()), stride);
    for (size_t i = 0; i < 5; ++i)
      EXPECT_EQ(walked[1 + 2 * i].VirtualStart, sequence[i].physical) << i;
    // When the virtual map is skipped there is no SetVirtualAddressMap call to prepare for, so
    // nothing is copied and the count is 0, yet the function still reports success.
    if (skip) {
      EXPECT_EQ(count, 0u);
      EXPECT_EQ(runtime, std::vector<uint8_t>(5 * stride, 0x11)) << "nothing may be copied";
    } else {
      ASSERT_EQ(count, 5u);
      for (const auto& d : read_map(runtime.data(), 5 * stride, stride))
        EXPECT_EQ(d.VirtualStart, d.PhysicalStart);
    }
  }
}

TEST_F(BuildRuntimeMap, NeverWritesPastItsRoom) {
  const uint32_t stride = 48;
  // With a stride of 48 the rooms are 240, 239, 96 and 0 bytes. One byte short of 240 already
  // leaves space for four descriptors and not five.
  for (uint32_t room : {5 * stride, 5 * stride - 1, 2 * stride, 0u}) {
    SCOPED_TRACE(room);
    std::vector<uint8_t> map = sequence_map(stride);
    // Exactly `room` bytes on the heap: an overrun is an address-sanitizer error.
    std::vector<uint8_t> runtime(room);
    uint32_t count = 0;
    const bool fits = build_runtime_map(map.data(), static_cast<uint32_t>(map.size()), stride,
                                        runtime.data(), room, &count);
    EXPECT_EQ(fits, room >= 5 * stride);
    // Even when it reports failure, the count tells how many whole descriptors were written: 239 /
    // 48 gives 4 and 96 / 48 gives 2.
    EXPECT_EQ(count, std::min<uint32_t>(5, room / stride));
  }
}

TEST_F(BuildRuntimeMap, StrideThatCannotHoldADescriptorWalksNothing) {
  std::vector<uint8_t> map = sequence_map(48);
  std::vector<uint8_t> runtime(480);
  uint32_t count = 0;
  // 0 would never move forward, and 39 is one byte too short for a descriptor. Both must return
  // false and not an empty success, because the caller would otherwise leave boot services with no
  // runtime regions.
  for (uint32_t stride : {0u, 39u}) {
    EXPECT_FALSE(build_runtime_map(map.data(), static_cast<uint32_t>(map.size()), stride,
                                   runtime.data(), 480, &count));
    EXPECT_EQ(count, 0u);
  }
}

// ---- finalize_tree_and_exit against the fake firmware ---------------------

class FinalizeTreeAndExit : public testing::Test {
 protected:
  FakeFirmware fw;
  // A value no allocation is expected to return, so a test can tell whether the function has
  // written its own address here.
  uint32_t new_tree = 0xdead0000;

  void SetUp() override { reset_flags(); }
  void TearDown() override { reset_flags(); }

  void add_sequence() {
    for (const Region& r : sequence)
      fw.add_memory_region(EfiRuntimeServicesData, r.physical, r.pages, RUNTIME);
    // Not runtime: never copied or given a virtual address.
    fw.add_memory_region(EfiMemoryMappedIO, 0x70000000, 16, EFI_MEMORY_UC);
  }

  // The initrd at 0x48000000 with 0x3000 bytes is what the tree check for movra,initrd-end,
  // 0x48003000, is based on. Call it again on the same firmware only after a failure, since boot
  // services can be left once.
  EFI_STATUS run(const char* command_line = "root=/dev/vda", const void* old = nullptr,
                 uint32_t old_size = 0) {
    return finalize_tree_and_exit(fw.image_handle(), &new_tree, 0x48000000, 0x3000, command_line,
                                  old, old_size);
  }

  std::vector<std::string> lines() { return shown_lines(fw); }

  // The state after a failure has to equal the state before the call. That is also what lets one
  // firmware be used for several failing cases in a row.
  void expect_nothing_left() {
    EXPECT_TRUE(fw.page_allocations().empty());
    EXPECT_TRUE(fw.pool_blocks().empty());
    EXPECT_FALSE(fw.boot_services_exited());
    EXPECT_EQ(fw.calls(Service::SetVirtualAddressMap), 0u);
    // The streamed text is evaluated only when the expectation fails, that is when the list has an
    // entry, so front() is not called on an empty list.
    EXPECT_TRUE(fw.problems().empty()) << fw.problems().front();
  }

  // The final map as the kernel proper finds it through the tree.
  std::vector<EFI_MEMORY_DESCRIPTOR> final_map() {
    // Starts from the tree and not from the fake, so a wrong address, size or stride in the
    // properties shows up as a wrong map.
    void* tree = at(new_tree);
    return read_map(at(prop64(tree, "/chosen", "movra,uefi-mmap-start")),
                    prop32(tree, "/chosen", "movra,uefi-mmap-size"),
                    prop32(tree, "/chosen", "movra,uefi-mmap-desc-size"));
  }

  // The tree's four memory-map properties describe the firmware's map as
  // it is now, in a pool block that stays for the kernel proper.
  void expect_final_map_described() {
    void* tree = at(new_tree);
    const std::vector<EFI_MEMORY_DESCRIPTOR> now = fw.memory_map();
    const uint64_t start = prop64(tree, "/chosen", "movra,uefi-mmap-start");
    // The fake uses a stride of 48 bytes for a 40-byte descriptor, so the size has to come from
    // the stride: 11 descriptors would make 528 bytes and not 440.
    EXPECT_EQ(prop32(tree, "/chosen", "movra,uefi-mmap-size"), now.size() * 48);
    EXPECT_EQ(prop32(tree, "/chosen", "movra,uefi-mmap-desc-size"), 48u);
    EXPECT_EQ(prop32(tree, "/chosen", "movra,uefi-mmap-desc-ver"), EFI_MEMORY_DESCRIPTOR_VERSION);
    // The address in the tree has to be the start of a block that is still allocated. If the map
    // buffer were freed on the way out, the contents might still look right, but the kernel would
    // be reading released memory.
    bool live = false;
    for (const auto& block : fw.pool_blocks())
      if (reinterpret_cast<uintptr_t>(block.address) == start && block.type == EfiLoaderData)
        live = true;
    EXPECT_TRUE(live) << "movra,uefi-mmap-start is not a live EfiLoaderData pool block";
    const std::vector<EFI_MEMORY_DESCRIPTOR> got = final_map();
    ASSERT_EQ(got.size(), now.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Type, now[i].Type) << i;
      EXPECT_EQ(got[i].PhysicalStart, now[i].PhysicalStart) << i;
      EXPECT_EQ(got[i].NumberOfPages, now[i].NumberOfPages) << i;
      EXPECT_EQ(got[i].Attribute, now[i].Attribute) << i;
      // Virtual addresses of runtime regions depend on the flags and on the result of
      // SetVirtualAddressMap, so each test checks those itself.
      if (!(now[i].Attribute & EFI_MEMORY_RUNTIME)) {
        EXPECT_EQ(got[i].VirtualStart, 0u) << i;
      }
    }
  }

  // Lists the addresses in map order, so they can be compared by index with the sequence or with
  // the map handed to the firmware.
  std::vector<uint64_t> final_runtime_virtuals() {
    std::vector<uint64_t> list;
    for (const auto& d : final_map())
      if (d.Attribute & EFI_MEMORY_RUNTIME) list.push_back(d.VirtualStart);
    return list;
  }
};

TEST_F(FinalizeTreeAndExit, LeavesBootServicesWithACompleteTree) {
  add_sequence();
  ASSERT_EQ(run(), EFI_SUCCESS);
  EXPECT_TRUE(fw.boot_services_exited());
  EXPECT_EQ(fw.exit_image_handle(), fw.image_handle());
  EXPECT_TRUE(fw.problems().empty()) << fw.problems().front();
  ASSERT_FALSE(fw.call_log().empty());
  EXPECT_EQ(fw.call_log().back(), Service::SetVirtualAddressMap) << "the last firmware call";
  EXPECT_EQ(lines(), std::vector<std::string>{"EFI stub: Exiting boot services..."});

  // The tree's pages stay: 2 MiB of EfiLoaderData below 4 GiB at new_tree.
  const auto pages = fw.page_allocations();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].address, new_tree);
  EXPECT_EQ(pages[0].pages, 512u);
  EXPECT_EQ(pages[0].type, EfiLoaderData);

  void* tree = at(new_tree);
  ASSERT_EQ(fdt_check_header(tree), 0);
  // After packing, the size in the header has to equal the bytes in use, although the allocation
  // behind it is still 2 MiB.
  EXPECT_EQ(fdt_totalsize(tree), used_bytes(tree)) << "not packed";
  EXPECT_EQ(prop_string(tree, "/chosen", "bootargs"), "root=/dev/vda");
  EXPECT_EQ(prop64(tree, "/chosen", "movra,initrd-start"), 0x48000000u);
  EXPECT_EQ(prop64(tree, "/chosen", "movra,initrd-end"), 0x48003000u);
  EXPECT_EQ(prop64(tree, "/chosen", "movra,uefi-system-table"),
            reinterpret_cast<uintptr_t>(fw.table()));
  expect_final_map_described();

  // Both map buffers stay for the kernel proper.
  EXPECT_EQ(fw.pool_blocks_of_type(EfiLoaderData), 2u);
  // The total equals the number of EfiLoaderData blocks, so no temporary block of another type is
  // left over.
  EXPECT_EQ(fw.pool_blocks().size(), 2u);

  // The firmware and the final map agree on every runtime virtual address.
  const auto& handed = fw.virtual_map();
  // The runtime map passed to the firmware holds the five runtime regions alone; the memory-mapped
  // region that add_sequence() adds must not be among them.
  ASSERT_EQ(handed.size(), 5u);
  const std::vector<uint64_t> in_map = final_runtime_virtuals();
  ASSERT_EQ(in_map.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(handed[i].PhysicalStart, sequence[i].physical) << i;
    EXPECT_EQ(handed[i].VirtualStart, sequence[i].expected_virtual) << i;
    EXPECT_EQ(in_map[i], sequence[i].expected_virtual) << i;
  }
}

TEST_F(FinalizeTreeAndExit, CopiesTheOldTreeWithoutTouchingIt) {
  const std::vector<uint8_t> old = make_tree([](void* t) {
    ASSERT_EQ(fdt_add_mem_rsv(t, 0x48000000, 0x1000), 0);
    fdt_add_subnode(t, 0, "soc");
  });
  const std::vector<uint8_t> copy = old;
  // The empty command line is on purpose: the old tree has no bootargs, and none may be added for
  // an empty string.
  ASSERT_EQ(run("", old.data(), static_cast<uint32_t>(old.size())), EFI_SUCCESS);
  EXPECT_EQ(old, copy);
  void* tree = at(new_tree);
  // The node shows that the contents were carried over, while the reservation added above must be
  // gone from the copy.
  EXPECT_GE(node(tree, "/soc"), 0);
  EXPECT_EQ(fdt_num_mem_rsv(tree), 0);
  EXPECT_FALSE(has_prop(tree, "/chosen", "bootargs"));
  expect_final_map_described();
}

// Each flag combination needs a firmware of its own, since boot services
// are left only once.
TEST(FinalizeTreeAndExitFlags, RuntimeRegionsKeepVirtualEqualToPhysical) {
  const struct {
    const char* name;
    // When both flags are set, skipping wins: no call is made. With keep_flat_runtime_map alone
    // the call is still made, with each virtual address equal to its physical one.
    uint8_t skip, flat;
  } cases[] = {{"skip_virtual_map", 1, 0}, {"both", 1, 1}, {"keep_flat_runtime_map", 0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFirmware fw;
    for (const Region& r : sequence)
      fw.add_memory_region(EfiRuntimeServicesData, r.physical, r.pages, RUNTIME);
    skip_virtual_map = c.skip;
    keep_flat_runtime_map = c.flat;
    uint32_t tree = 0;
    const EFI_STATUS status =
        finalize_tree_and_exit(fw.image_handle(), &tree, 0, 0, nullptr, nullptr, 0);
    // Reset before the first ASSERT, since a failing one returns from the test and would leave the
    // flags set for the tests that follow.
    reset_flags();
    ASSERT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(fw.calls(Service::SetVirtualAddressMap), c.skip ? 0u : 1u);
    void* t = at(tree);
    size_t runtime = 0;
    for (const auto& d : read_map(at(prop64(t, "/chosen", "movra,uefi-mmap-start")),
                                  prop32(t, "/chosen", "movra,uefi-mmap-size"), 48)) {
      if (!(d.Attribute & EFI_MEMORY_RUNTIME)) continue;
      EXPECT_EQ(d.VirtualStart, d.PhysicalStart);
      ++runtime;
    }
    EXPECT_EQ(runtime, 5u);
    if (!c.skip) {
      ASSERT_EQ(fw.virtual_map().size(), 5u);
      for (const auto& d : fw.virtual_map()) EXPECT_EQ(d.VirtualStart, d.PhysicalStart);
    }
    EXPECT_TRUE(fw.problems().empty()) << fw.problems().front();
  }
}

TEST_F(FinalizeTreeAndExit, NoRuntimeRegionStillCallsSetVirtualAddressMap) {
  ASSERT_EQ(run(), EFI_SUCCESS);
  // An empty runtime map is not the same as skipping: the call depends on skip_virtual_map and not
  // on the number of regions.
  EXPECT_EQ(fw.calls(Service::SetVirtualAddressMap), 1u);
  EXPECT_TRUE(fw.virtual_map().empty());
  EXPECT_TRUE(fw.problems().empty()) << fw.problems().front();
}

TEST_F(FinalizeTreeAndExit, FailedSetVirtualAddressMapClearsRuntimeVirtualAddresses) {
  add_sequence();
  fw.fail_always(Service::SetVirtualAddressMap, EFI_UNSUPPORTED);
  // By the time this call fails boot services are already gone and there is no way back to the
  // firmware, so the result is still success.
  ASSERT_EQ(run(), EFI_SUCCESS);
  EXPECT_TRUE(fw.boot_services_exited());
  const std::vector<uint64_t> in_map = final_runtime_virtuals();
  // The addresses written earlier were not accepted, so all five are set back to 0 and the kernel
  // can't mistake them for a mapping that is in force.
  EXPECT_EQ(in_map, std::vector<uint64_t>(5, 0));
  expect_final_map_described();  // the rest of the map is untouched
  EXPECT_EQ(lines(), std::vector<std::string>{"EFI stub: Exiting boot services..."});
  EXPECT_TRUE(fw.problems().empty()) << fw.problems().front();
}

// ---- the exit sequences -----------------------------------------------------

// ExitBootServices wrapped: an action runs before each call and may answer
// in the firmware's place (a non-zero answer is returned without calling
// the firmware).
std::function<EFI_STATUS(int call)> exit_script;
EFI_STATUS (*real_exit)(EFI_HANDLE, UINTN);
int exit_calls;
// The service table holds plain function pointers, which can't carry captured state, so the
// script, the counter and the original function live at namespace scope.
EFI_STATUS scripted_exit(EFI_HANDLE image, UINTN key) {
  // The counter goes up only while a script is set. It is passed on after the increment, so
  // scripts see the first call as 1.
  const EFI_STATUS answer = exit_script ? exit_script(++exit_calls) : EFI_SUCCESS;
  return answer != EFI_SUCCESS ? answer : real_exit(image, key);
}

// GetMemoryMap wrapped to report a stride too small for a descriptor.
EFI_STATUS (*real_get_memory_map)(UINTN*, EFI_MEMORY_DESCRIPTOR*, UINTN*, UINTN*, uint32_t*);
EFI_STATUS narrow_get_memory_map(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key,
                                 UINTN* descriptor_size, uint32_t* version) {
  // The firmware's own call runs first, so buffer, size and key are real and the stride is the one
  // thing that is wrong.
  const EFI_STATUS status = real_get_memory_map(size, map, key, descriptor_size, version);
  *descriptor_size = 16;
  return status;
}

// GetMemoryMap wrapped to claim a map larger than the buffer it filled.
EFI_STATUS oversized_get_memory_map(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key,
                                    UINTN* descriptor_size, uint32_t* version) {
  // The size is the buffer's capacity on the way in and the map's length on the way out, so the
  // capacity must be saved before the call overwrites it.
  const UINTN buffer = *size;
  const EFI_STATUS status = real_get_memory_map(size, map, key, descriptor_size, version);
  if (status == EFI_SUCCESS) *size = buffer + 0x1000;
  return status;
}

class ExitSequence : public FinalizeTreeAndExit {
 protected:
  void SetUp() override {
    FinalizeTreeAndExit::SetUp();
    exit_calls = 0;
    exit_script = nullptr;
    // The original must be saved before the table entry is replaced, or the wrapper would call
    // itself. The entry belongs to this test's own firmware, so nothing has to be put back.
    real_exit = fw.boot()->ExitBootServices;
    fw.boot()->ExitBootServices = scripted_exit;
  }
  void TearDown() override {
    // A script may refer to locals of the test body, which are gone by now, so it must not stay
    // callable.
    exit_script = nullptr;
    FinalizeTreeAndExit::TearDown();
  }
};

TEST_F(ExitSequence, StaleKeyThenSuccessUsesTheSecondMapAlone) {
  add_sequence();
  uint32_t pool_calls_at_first = 0, pool_calls_at_second = 0;
  exit_script = [&](int call) -> EFI_STATUS {
    if (call == 1) {
      // Pool calls are noted at both exits because the retry has to reuse the buffers it has:
      // another allocation could change the map once more and make the new key stale.
      pool_calls_at_first = fw.calls(Service::AllocatePool);
      // The firmware's map changed after the final read: one more runtime
      // region, first in map order, shifting every virtual address.
      fw.add_memory_region(EfiRuntimeServicesCode, 0x30000000, 16, RUNTIME);
      return EFI_INVALID_PARAMETER;
    }
    pool_calls_at_second = fw.calls(Service::AllocatePool);
    return EFI_SUCCESS;
  };
  ASSERT_EQ(run(), EFI_SUCCESS);
  EXPECT_EQ(exit_calls, 2);
  EXPECT_TRUE(fw.boot_services_exited());
  EXPECT_EQ(pool_calls_at_second, pool_calls_at_first) << "the retry allocated";
  expect_final_map_described();  // size and contents of the second map

  // Six runtime regions, not 5 + 6: the count restarted for the retry.
  const auto& handed = fw.virtual_map();
  ASSERT_EQ(handed.size(), 6u);
  EXPECT_EQ(handed[0].PhysicalStart, 0x30000000u);
  // The new region is first in the map, so it takes the base address that belonged to the first
  // region of the sequence.
  EXPECT_EQ(handed[0].VirtualStart, B);
  // 64 KiB of the new region push the rest up to the next alignment.
  const uint64_t shifted[] = {B + 2 * MIB, B + 4 * MIB + 16 * KIB, B + 4 * MIB + 64 * KIB,
                              B + 6 * MIB, B + 10 * MIB};
  const std::vector<uint64_t> in_map = final_runtime_virtuals();
  ASSERT_EQ(in_map.size(), 6u);
  // The new region ends at B + 64 KiB, so the old first one moves up to B + 2 MiB and ends at B +
  // 4 MiB. The two small ones follow there, the fourth goes to B + 6 MiB and ends at B + 10 MiB,
  // where the last begins. Index 0 is the new region, hence 1 + i.
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(handed[1 + i].VirtualStart, shifted[i]) << i;
    EXPECT_EQ(in_map[1 + i], shifted[i]) << i;
  }
  EXPECT_TRUE(fw.problems().empty()) << fw.problems().front();
}

TEST_F(ExitSequence, FailuresReleaseEverythingAndReportLoadError) {
  // A run reads the map twice before the first exit, and once more if it retries. That gives 3
  // reads for a stale key and 2 for another error; where the third read itself is unusable,
  // ExitBootServices is called just once.
  const struct {
    const char* name;
    std::function<EFI_STATUS(FakeFirmware&, int)> script;
    int exits;  // ExitBootServices calls expected
    int map_reads;  // GetMemoryMap calls expected
  } cases[] = {
      {"stale key twice: no second retry",
       [](FakeFirmware&, int) -> EFI_STATUS { return EFI_INVALID_PARAMETER; }, 2, 3},
      {"stale key, then a device error",
       [](FakeFirmware&, int call) -> EFI_STATUS {
         return call == 1 ? EFI_INVALID_PARAMETER : EFI_DEVICE_ERROR;
       },
       2, 3},
      {"another error first: no retry",
       [](FakeFirmware&, int) -> EFI_STATUS { return EFI_DEVICE_ERROR; }, 1, 2},
      {"the map outgrew its buffer before the retry",
       [](FakeFirmware& fw, int) -> EFI_STATUS {
         // Counts are kept over the whole test, so the next read is the current count plus 1,
         // whatever the earlier cases have used.
         fw.fail_nth(Service::GetMemoryMap, fw.calls(Service::GetMemoryMap) + 1,
                     EFI_BUFFER_TOO_SMALL);
         return EFI_INVALID_PARAMETER;
       },
       1, 3},
      {"the retry's map claims more bytes than its buffer",
       [](FakeFirmware& fw, int) -> EFI_STATUS {
         // Saving the pointer inside the script works because this case reaches it once; on a
         // second call the wrapper would be stored as the original and would then call itself.
         real_get_memory_map = fw.boot()->GetMemoryMap;
         fw.boot()->GetMemoryMap = oversized_get_memory_map;
         return EFI_INVALID_PARAMETER;
       },
       1, 3},
      {"the retry's map has a stride no walk can use",
       [](FakeFirmware& fw, int) -> EFI_STATUS {
         real_get_memory_map = fw.boot()->GetMemoryMap;
         fw.boot()->GetMemoryMap = narrow_get_memory_map;
         return EFI_INVALID_PARAMETER;
       },
       1, 3},
  };
  // Two cases replace this entry, so the original is kept here and put back before each case.
  const auto get_memory_map = fw.boot()->GetMemoryMap;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fw.boot()->GetMemoryMap = get_memory_map;
    FakeFirmware& fw_ref = fw;
    exit_script = [&](int call) { return c.script(fw_ref, call); };
    exit_calls = 0;
    // The firmware is shared by all the cases and its counter keeps rising, so the reads of one
    // case are the difference between two counts.
    const uint32_t reads_before = fw.calls(Service::GetMemoryMap);
    fw.clear_output();
    EXPECT_EQ(run(), EFI_LOAD_ERROR);
    EXPECT_EQ(exit_calls, c.exits);
    EXPECT_EQ(fw.calls(Service::GetMemoryMap) - reads_before, static_cast<uint32_t>(c.map_reads));
    EXPECT_EQ(lines(), (std::vector<std::string>{"EFI stub: Exiting boot services...",
                                                  "EFI stub: ERROR: Exit boot services failed."}));
    expect_nothing_left();
    // Drops any failure still armed, so that it can't strike in the next case.
    fw.clear_failures();
  }
}

// ---- the failure table of finalize_tree_and_exit ---------------------------

// AllocatePages wrapped: the tree's allocation lies between the first and
// the final map read, where a test can change the firmware's map.
std::function<void()> before_pages;
EFI_STATUS (*real_allocate_pages)(uint32_t, uint32_t, UINTN, EFI_PHYSICAL_ADDRESS*);
// Runs the hook and then allocates as usual, so the function under test sees nothing but a map
// that has grown between its two reads.
EFI_STATUS hooked_allocate_pages(uint32_t type, uint32_t memory_type, UINTN pages,
                                 EFI_PHYSICAL_ADDRESS* memory) {
  if (before_pages) before_pages();
  return real_allocate_pages(type, memory_type, pages, memory);
}

TEST_F(FinalizeTreeAndExit, RuntimeMapThatWouldOverflowFailsBeforeTheExit) {
  add_sequence();
  // The first read's buffer holds 26 descriptors of 48 bytes; the final
  // map then has 45 runtime regions.
  real_allocate_pages = fw.boot()->AllocatePages;
  fw.boot()->AllocatePages = hooked_allocate_pages;
  before_pages = [&] {
    // Adds 40 one-page regions, 64 KiB apart so that they don't touch. With the five of the
    // sequence that makes 45, and 45 * 48 = 2160 bytes don't fit in a buffer of 26 * 48 = 1248.
    for (uint64_t i = 0; i < 40; ++i)
      fw.add_memory_region(EfiRuntimeServicesData, 0x80000000 + i * 0x10000, 1, RUNTIME);
  };
  EXPECT_EQ(run(), EFI_LOAD_ERROR);
  // The hook refers to this test's locals, so it is cleared as soon as the call is over.
  before_pages = nullptr;
  // The overflow has to be found while boot services are still there; after the exit it would be
  // too late to release anything or report an error.
  EXPECT_EQ(fw.calls(Service::ExitBootServices), 0u);
  EXPECT_EQ(lines(), (std::vector<std::string>{"EFI stub: Exiting boot services...",
                                                "EFI stub: ERROR: Exit boot services failed."}));
  expect_nothing_left();
}

TEST(FinalizeTreeAndExitFailures, EachReleasesWhatItTook) {
  std::vector<uint8_t> bad_tree = make_tree([](void*) {});
  // Spoils the first byte of the tree's magic number, so the header check refuses it.
  bad_tree[0] = 0;
  const struct {
    const char* name;
    // Which call to fail, and with what. The row with Service::Count and nth 0 arms no failure;
    // its error comes from the damaged old tree.
    Service service;
    uint32_t nth;
    // A failure of the first map read is passed on as it is, while failures after "Exiting boot
    // services..." come back as EFI_LOAD_ERROR whatever the firmware said.
    EFI_STATUS injected, result;
    // The address is written as soon as the pages are allocated, so it can be set although the
    // call fails later and frees them. A caller must go by the status and not by this value.
    bool tree_written;
    std::vector<std::string> messages;
    bool bad_old_tree;
  } cases[] = {
      {"first map read: no pool", Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES,
       EFI_OUT_OF_RESOURCES, false, {"EFI stub: ERROR: Unable to retrieve UEFI memory map."},
       false},
      {"first map read: firmware error", Service::GetMemoryMap, 1, EFI_DEVICE_ERROR,
       EFI_DEVICE_ERROR, false, {"EFI stub: ERROR: Unable to retrieve UEFI memory map."},
       false},
      {"tree pages", Service::AllocatePages, 1, EFI_OUT_OF_RESOURCES, EFI_LOAD_ERROR, false,
       {"EFI stub: Exiting boot services...",
        "EFI stub: ERROR: Unable to allocate memory for new device tree."},
       false},
      {"old tree header", Service::Count, 0, 0, EFI_LOAD_ERROR, true,
       {"EFI stub: Exiting boot services...", "EFI stub: ERROR: Device Tree header not valid!",
        "EFI stub: ERROR: Unable to construct new device tree."},
       true},
      {"final map read", Service::AllocatePool, 2, EFI_OUT_OF_RESOURCES, EFI_LOAD_ERROR, true,
       {"EFI stub: Exiting boot services...", "EFI stub: ERROR: Exit boot services failed."},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFirmware fw;  // counts start afresh
    if (c.nth) fw.fail_nth(c.service, c.nth, c.injected);
    uint32_t new_tree = 0xdead0000;
    const void* old = c.bad_old_tree ? bad_tree.data() : nullptr;
    const uint32_t old_size = c.bad_old_tree ? static_cast<uint32_t>(bad_tree.size()) : 0;
    const EFI_STATUS status =
        finalize_tree_and_exit(fw.image_handle(), &new_tree, 0, 0, "a", old, old_size);
    EXPECT_EQ(status, c.result);
    EXPECT_EQ(new_tree != 0xdead0000, c.tree_written);
    EXPECT_EQ(shown_lines(fw), c.messages);
    EXPECT_TRUE(fw.page_allocations().empty());
    EXPECT_TRUE(fw.pool_blocks().empty());
    EXPECT_FALSE(fw.boot_services_exited());
    EXPECT_TRUE(fw.problems().empty()) << fw.problems().front();
  }
}

}  // namespace
