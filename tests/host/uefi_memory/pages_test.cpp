// Page allocation below and above an address, page release, the kernel
// placement and image relocation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/host/support/fake_firmware.h"
#include "uefi/console/console.h"
#include "uefi/memory.h"

namespace {

using fake::FakeFirmware;
using fake::Service;

constexpr uint32_t MIB = 1u << 20;

std::string narrow(const std::u16string& units) {
  std::string out;
  for (char16_t u : units) out += u < 0x80 ? static_cast<char>(u) : '?';
  return out;
}

uint32_t low32(uint64_t v) { return static_cast<uint32_t>(v); }

// ---- allocate_pages_below, release_pages -----------------------------------

TEST(AllocatePagesBelow, LastPageEndsAtOrBelowTheHighestAddress) {
  FakeFirmware fw;
  const uint32_t h = low32(fw.ram_base()) + 16 * MIB;  // page-aligned, inside RAM
  const struct {
    uint32_t size, highest, pages, end;
  } cases[] = {
      {1, h, 1, h},                    // H itself is not usable: ends at H - 1
      {4096, h + 0xfff, 1, h + 0x1000},  // low 12 bits all ones: unchanged
      {4097, h + 0x800, 2, h},         // mid-page: rounded down to a page end
      {3 * 4096, h - 1, 3, h},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.highest);
    uint32_t address = 0;
    ASSERT_EQ(allocate_pages_below(c.size, &address, c.highest), EFI_SUCCESS);
    // The fake hands out the highest fitting pages, so the end shows the
    // limit the firmware was given.
    EXPECT_EQ(address + c.pages * 4096, c.end);
    bool found = false;
    for (const auto& a : fw.page_allocations())
      if (a.address == address) {
        found = true;
        EXPECT_EQ(a.pages, c.pages);
        EXPECT_EQ(a.type, EfiLoaderData);
      }
    EXPECT_TRUE(found);
    release_pages(c.size, address);
  }
  EXPECT_TRUE(fw.page_allocations().empty());
  EXPECT_TRUE(fw.problems().empty());
}

TEST(AllocatePagesBelow, AnywhereBelowFourGiBAndFailures) {
  FakeFirmware fw;
  uint32_t address = 0;
  ASSERT_EQ(allocate_pages_below(2 * MIB, &address, 0xffffffff), EFI_SUCCESS);
  EXPECT_EQ(fw.pages_of_type(EfiLoaderData), 512u);
  release_pages(2 * MIB, address);

  uint32_t untouched = 0x1234;
  fw.fail_nth(Service::AllocatePages, 2, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(allocate_pages_below(4096, &untouched, 0xffffffff), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(untouched, 0x1234u);

  // A size whose page rounding would wrap to 0 pages is refused, and so is
  // a limit below the first page end (it would otherwise wrap to 4 GiB).
  const uint32_t calls = fw.calls(Service::AllocatePages);
  EXPECT_EQ(allocate_pages_below(0xfffff001u, &untouched, 0xffffffff), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(allocate_pages_below(4096, &untouched, 0x800), EFI_NOT_FOUND);
  EXPECT_EQ(fw.calls(Service::AllocatePages), calls);
  EXPECT_EQ(untouched, 0x1234u);
  EXPECT_TRUE(fw.problems().empty());
}

std::vector<std::pair<uint64_t, UINTN>> freed;
EFI_STATUS recording_free_pages(EFI_PHYSICAL_ADDRESS address, UINTN pages) {
  freed.push_back({address, pages});
  return EFI_SUCCESS;
}

TEST(ReleasePages, CountsWholePagesWithoutWrapping) {
  FakeFirmware fw;
  fw.boot()->FreePages = recording_free_pages;
  freed.clear();
  release_pages(0, 0x40000000);
  EXPECT_TRUE(freed.empty()) << "size 0 makes no call";
  release_pages(1, 0x40000000);
  release_pages(4096, 0x40001000);
  release_pages(4097, 0x40002000);
  release_pages(0xfffff000u, 0x1000);
  release_pages(0xffffffffu, 0);  // one more than fits in 32-bit page rounding
  const std::vector<std::pair<uint64_t, UINTN>> expected = {
      {0x40000000, 1}, {0x40001000, 1}, {0x40002000, 2}, {0x1000, 0xfffff}, {0, 0x100000}};
  EXPECT_EQ(freed, expected);
}

// ---- allocate_pages_above, over a scripted map ----------------------------

struct Region {
  uint32_t type;
  uint64_t start, pages;
};
std::vector<Region> script;
std::vector<uint64_t> refused;  // AllocateAddress answers EFI_NOT_FOUND here
std::vector<std::pair<uint64_t, UINTN>> tried;
constexpr UINTN STRIDE = 56;  // larger than a descriptor, and not 8-aligned throughout

EFI_STATUS scripted_map(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key, UINTN* stride,
                        uint32_t* version) {
  *stride = STRIDE;
  *version = 1;
  *key = 7;
  const UINTN need = script.size() * STRIDE;
  if (*size < need) {
    *size = need;
    return EFI_BUFFER_TOO_SMALL;
  }
  *size = need;
  uint8_t* out = reinterpret_cast<uint8_t*>(map);
  for (const Region& r : script) {
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = r.type;
    d.PhysicalStart = r.start;
    d.NumberOfPages = r.pages;
    memset(out, 0xee, STRIDE);
    memcpy(out, &d, sizeof d);
    out += STRIDE;
  }
  return EFI_SUCCESS;
}

EFI_STATUS scripted_allocate(uint32_t type, uint32_t memory_type, UINTN pages,
                             EFI_PHYSICAL_ADDRESS* memory) {
  EXPECT_EQ(type, AllocateAddress);
  EXPECT_EQ(memory_type, EfiLoaderData);
  tried.push_back({*memory, pages});
  for (uint64_t r : refused)
    if (r == *memory) return EFI_NOT_FOUND;
  return EFI_SUCCESS;
}

class AllocatePagesAbove : public ::testing::Test {
 protected:
  void SetUp() override {
    fw.boot()->GetMemoryMap = scripted_map;
    fw.boot()->AllocatePages = scripted_allocate;
    script.clear();
    refused.clear();
    tried.clear();
  }
  void TearDown() override {
    EXPECT_TRUE(fw.pool_blocks().empty()) << "the map buffer is always freed";
    EXPECT_TRUE(fw.problems().empty());
  }
  FakeFirmware fw;
};

TEST_F(AllocatePagesAbove, AlignsTheCandidateStart) {
  const uint64_t b = 0x40000000;
  script = {{EfiConventionalMemory, b + 0x1000, 4096}};
  const struct {
    uint32_t alignment, lowest;
    uint64_t expected;
  } cases[] = {
      {1, 0, b + 0x1000},             // below 4096 counts as 4096
      {4096, 0, b + 0x1000},          // the region's own start
      {2 * MIB, 0, b + 2 * MIB},      // the next 2 MiB boundary
      {4096, 0x40005800, 0x40006000},  // lowest inside the region, rounded up
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alignment);
    tried.clear();
    uint32_t address = 0;
    ASSERT_EQ(allocate_pages_above(8 * MIB, c.alignment, &address, c.lowest), EFI_SUCCESS);
    EXPECT_EQ(address, c.expected);
    ASSERT_EQ(tried.size(), 1u);
    EXPECT_EQ(tried[0], std::make_pair(c.expected, UINTN{2048}));
  }
}

TEST_F(AllocatePagesAbove, FirstFitInMapOrder) {
  script = {
      {EfiBootServicesData, 0x41000000, 0x10000},      // not free
      {EfiConventionalMemory, 0x42000000, 0x0ff},      // too few pages
      {EfiConventionalMemory, 0x43000000, 0x100},  // fits
      {EfiConventionalMemory, 0x40000000, 0x1000},     // lower, but later in the map
  };
  uint32_t address = 0;
  ASSERT_EQ(allocate_pages_above(0x100000, 4096, &address, 0), EFI_SUCCESS);
  EXPECT_EQ(address, 0x43000000u);

  // The region is big enough in pages, but not after alignment: skipped.
  script[2] = {EfiConventionalMemory, 0x43001000, 0x100};
  tried.clear();
  ASSERT_EQ(allocate_pages_above(0x100000, 2 * MIB, &address, 0), EFI_SUCCESS);
  EXPECT_EQ(address, 0x40000000u);
  EXPECT_EQ(tried.size(), 1u);
}

TEST_F(AllocatePagesAbove, RefusedRegionIsPassedOver) {
  script = {{EfiConventionalMemory, 0x50000000, 0x1000}, {EfiConventionalMemory, 0x48000000, 0x1000}};
  refused = {0x50000000};
  uint32_t address = 0;
  ASSERT_EQ(allocate_pages_above(4096, 4096, &address, 0), EFI_SUCCESS);
  EXPECT_EQ(address, 0x48000000u);
  EXPECT_EQ(tried.size(), 2u);

  refused = {0x50000000, 0x48000000};
  uint32_t untouched = 0x5555;
  EXPECT_EQ(allocate_pages_above(4096, 4096, &untouched, 0), EFI_NOT_FOUND);
  EXPECT_EQ(untouched, 0x5555u);
}

TEST_F(AllocatePagesAbove, TakesOnlyBlocksWhollyBelowFourGiB) {
  script = {
      {EfiConventionalMemory, 0x100000000ull, 0x100000},     // above 4 GiB
      {EfiConventionalMemory, 0xfff00000ull, 0x200},          // crosses 4 GiB: 1 MiB below it
      {EfiConventionalMemory, 0x80000000ull, 0x0010000000000000ull},  // page count that would wrap
  };
  uint32_t address = 0;
  // 2 MiB does not fit below 4 GiB in the second region; the third's end
  // is computed without wrapping.
  ASSERT_EQ(allocate_pages_above(2 * MIB, 4096, &address, 0), EFI_SUCCESS);
  EXPECT_EQ(address, 0x80000000u);
  ASSERT_EQ(tried.size(), 1u);

  // 1 MiB ends exactly at 4 GiB: allowed.
  tried.clear();
  ASSERT_EQ(allocate_pages_above(MIB, 4096, &address, 0), EFI_SUCCESS);
  EXPECT_EQ(address, 0xfff00000u);

  // A start rounded up to 4 GiB is never used, even with a low 32-bit value.
  script = {{EfiConventionalMemory, 0xffe00000ull + 0x1000, 0x100000}};
  tried.clear();
  EXPECT_EQ(allocate_pages_above(4096, 2 * MIB, &address, 0), EFI_NOT_FOUND);
  EXPECT_TRUE(tried.empty());
}

TEST_F(AllocatePagesAbove, MapFailureAndHugeSizes) {
  script = {{EfiConventionalMemory, 0x40000000, 0x1000}};
  fw.fail_nth(Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
  uint32_t address = 0x77;
  EXPECT_EQ(allocate_pages_above(4096, 4096, &address, 0), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(allocate_pages_above(0xfffff001u, 4096, &address, 0), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(address, 0x77u);
  EXPECT_TRUE(tried.empty());
}

// ---- reserve_kernel_region, against the fake's own map ---------------------

// Ranges of EfiLoaderData pages left in the fake's memory map, merged.
std::vector<std::pair<uint64_t, uint64_t>> loader_data_ranges(const FakeFirmware& fw) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const auto& d : fw.memory_map()) {
    if (d.Type != EfiLoaderData) continue;
    const uint64_t end = d.PhysicalStart + d.NumberOfPages * 4096;
    if (!out.empty() && out.back().second == d.PhysicalStart)
      out.back().second = end;
    else
      out.push_back({d.PhysicalStart, end});
  }
  return out;
}

TEST(ReserveKernelRegion, KeepsExactly32MiBFrom0x3000AboveTheBase) {
  const struct {
    uint32_t offset;  // of the free block from a 2 MiB boundary
    bool moves_up;
  } cases[] = {{0, false}, {0x3000, false}, {0x4000, true}, {0x1ff000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    FakeFirmware fw;
    console_threshold = 7;
    const uint32_t ram = low32(fw.ram_base());
    const uint32_t b = ((ram + 4 * MIB - 1) | (2 * MIB - 1)) + 1;
    const uint32_t block = b + c.offset;
    // Firmware memory up to the block, so that it is the first free region.
    fw.add_firmware_allocation(EfiBootServicesData, ram, (block - ram) / 4096);

    uint32_t kernel = 1, image = 1, raddr = 1, rsize = 1;
    ASSERT_EQ(reserve_kernel_region(&kernel, &image, &raddr, &rsize, &fw.loaded_image()),
              EFI_SUCCESS);
    const uint32_t base = c.moves_up ? b + 2 * MIB : b;
    EXPECT_EQ(kernel, base + 0x8000);
    EXPECT_EQ(image, 0u);
    EXPECT_EQ(raddr, base + 0x3000);
    EXPECT_EQ(rsize, 32 * MIB);
    const std::vector<std::pair<uint64_t, uint64_t>> expected = {{raddr, raddr + 32ull * MIB}};
    EXPECT_EQ(loader_data_ranges(fw), expected);
    EXPECT_EQ(fw.pages_of_type(EfiLoaderData), 8192u);
    std::string info;
    if (c.moves_up) {
      char line[160];
      snprintf(line, sizeof line,
               "EFI stub: Free memory starts at 0x%x, setting kernel_base to 0x%x\r\n", block,
               base);
      info = line;
    }
    EXPECT_EQ(narrow(fw.output_text()), info);
    EXPECT_TRUE(fw.pool_blocks().empty());
    EXPECT_TRUE(fw.problems().empty());
  }
}

TEST(ReserveKernelRegion, DebugLineNeedsTheDebugThreshold) {
  FakeFirmware fw;
  console_threshold = 10;
  const uint32_t ram = low32(fw.ram_base());
  const uint32_t b = ((ram + 4 * MIB - 1) | (2 * MIB - 1)) + 1;
  fw.add_firmware_allocation(EfiBootServicesData, ram, (b - ram) / 4096);
  uint32_t kernel = 0, image = 0, raddr = 0, rsize = 0;
  ASSERT_EQ(reserve_kernel_region(&kernel, &image, &raddr, &rsize, nullptr), EFI_SUCCESS);
  char line[160];
  snprintf(line, sizeof line, "EFI stub: DEBUG: image addr == 0x%x, reserve_addr == 0x%x\r\n",
           b + 0x8000, b + 0x3000);
  EXPECT_EQ(narrow(fw.output_text()), line);
  console_threshold = 7;
}

TEST(ReserveKernelRegion, NoBlockLeavesTheResultsUntouched) {
  // Every AllocateAddress refused; or only the first, at the map's one free
  // region: the room after that map must not be walked as another region.
  for (const bool only_first : {false, true}) {
    SCOPED_TRACE(only_first ? "first refusal only" : "every refusal");
    FakeFirmware fw;
    console_threshold = 7;
    if (only_first)
      fw.fail_nth(Service::AllocatePages, 1, EFI_OUT_OF_RESOURCES);
    else
      fw.fail_always(Service::AllocatePages, EFI_OUT_OF_RESOURCES);
    uint32_t kernel = 1, image = 2, raddr = 3, rsize = 4;
    EXPECT_EQ(reserve_kernel_region(&kernel, &image, &raddr, &rsize, nullptr), EFI_NOT_FOUND);
    EXPECT_EQ(narrow(fw.output_text()),
              "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\r\n");
    EXPECT_EQ(fw.calls(Service::AllocatePages), 1u) << "one free region, one attempt";
    EXPECT_EQ(kernel, 1u);
    EXPECT_EQ(image, 2u);
    EXPECT_EQ(raddr, 3u);
    EXPECT_EQ(rsize, 4u);
    EXPECT_TRUE(fw.page_allocations().empty());
    EXPECT_TRUE(fw.pool_blocks().empty());
  }
}

// ---- relocate_image ----------------------------------------------------------

TEST(RelocateImage, ArgumentChecks) {
  FakeFirmware fw;
  uint32_t image = 0x1000;
  EXPECT_EQ(relocate_image(nullptr, 16, 4096, 0, 4096, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(relocate_image(&image, 0, 4096, 0, 4096, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(relocate_image(&image, 16, 0, 0, 4096, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(relocate_image(&image, 4097, 4096, 0, 4096, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(image, 0x1000u);
  EXPECT_EQ(fw.boot_service_calls(), 0u);
}

TEST(RelocateImage, PreferredAddressThenFirstFit) {
  FakeFirmware fw;
  console_threshold = 7;
  std::vector<uint8_t> old_image(5000);
  for (size_t i = 0; i < old_image.size(); ++i) old_image[i] = static_cast<uint8_t>(i * 7);
  const uint32_t ram = low32(fw.ram_base());
  const uint32_t old_address = low32(reinterpret_cast<uintptr_t>(old_image.data()));

  uint32_t image = old_address;
  ASSERT_EQ(relocate_image(&image, 5000, 3 * 4096, ram + 8 * MIB, 4096, 0), EFI_SUCCESS);
  EXPECT_EQ(image, ram + 8 * MIB);
  EXPECT_EQ(memcmp(reinterpret_cast<void*>(static_cast<uintptr_t>(image)), old_image.data(), 5000), 0);

  // The preferred pages are taken now: the first fitting free region serves.
  uint32_t second = old_address;
  ASSERT_EQ(relocate_image(&second, 5000, 3 * 4096, ram + 8 * MIB, 2 * MIB, 0), EFI_SUCCESS);
  EXPECT_NE(second, ram + 8 * MIB);
  EXPECT_EQ(second % (2 * MIB), 0u);
  EXPECT_EQ(memcmp(reinterpret_cast<void*>(static_cast<uintptr_t>(second)), old_image.data(), 5000), 0);
  EXPECT_EQ(fw.pages_of_type(EfiLoaderData), 6u);
  EXPECT_EQ(narrow(fw.output_text()), "");

  fw.fail_always(Service::AllocatePages, EFI_OUT_OF_RESOURCES);
  uint32_t third = old_address;
  EXPECT_EQ(relocate_image(&third, 5000, 3 * 4096, ram, 4096, 0), EFI_NOT_FOUND);
  EXPECT_EQ(third, old_address);
  EXPECT_EQ(narrow(fw.output_text()),
            "EFI stub: ERROR: Failed to allocate usable memory for kernel.\r\n");
  EXPECT_TRUE(fw.pool_blocks().empty());
  EXPECT_TRUE(fw.problems().empty());
}

}  // namespace
