// The memory-map reader: growth rules and the refusal of maps that cannot
// be walked safely.
#include <gtest/gtest.h>

#include <vector>

#include "tests/host/support/fake_firmware.h"
#include "uefi/memory.h"

namespace {

using fake::FakeFirmware;
using fake::Options;
using fake::Service;

// AllocatePool wrapped to record the size of every request.
std::vector<UINTN> pool_requests;
// Holds the fake's own AllocatePool so that the wrapper can forward to it. The service table takes
// plain function pointers, which cannot carry state, hence the globals here.
EFI_STATUS (*real_allocate_pool)(uint32_t, UINTN, void**);
EFI_STATUS recording_allocate_pool(uint32_t type, UINTN size, void** buffer) {
  // Recorded before forwarding, so a request that fails is counted too.
  pool_requests.push_back(size);
  return real_allocate_pool(type, size, buffer);
}

// Receives the reader's results. request() hands out pointers into this object, so it must outlive
// the call and stay where it is. After a successful read the test owns map and has to free it.
struct Read {
  EFI_MEMORY_DESCRIPTOR* map = nullptr;
  UINTN map_bytes = 0, descriptor_bytes = 0, map_key = 0, buffer_bytes = 0;
  uint32_t version = 0;
  memory_map_request request() {
    return {&map, &map_bytes, &descriptor_bytes, &version, &map_key, &buffer_bytes};
  }
};

// A firmware whose map has exactly `descriptors` entries.
void shape_map(FakeFirmware& fw, uint32_t descriptors) {
  // The fake starts with regions of its own, so this can only add to them, and a target below that
  // count fails. The added regions are one page each and 64 KiB apart, so no two of them touch.
  const uint32_t base = static_cast<uint32_t>(fw.memory_map().size());
  ASSERT_LE(base, descriptors);
  for (uint32_t i = base; i < descriptors; ++i)
    fw.add_memory_region(EfiMemoryMappedIO, 0xf0000000ull + i * 0x10000ull, 1, 0);
  ASSERT_EQ(fw.memory_map().size(), descriptors);
}

// A read is kept only if at least eight descriptors would still fit behind the map. With 25
// entries of 40 bytes the map takes 1000 of the first 1280 bytes, leaving 280, or seven entries,
// so a second buffer of 1000 + 320 = 1320 bytes is expected.
TEST(FetchMemoryMap, GrowsByEightDescriptorsOfTheReportedSize) {
  const struct {
    uint32_t stride, descriptors;
    std::vector<UINTN> requests;
  } cases[] = {
      {40, 24, {1280}},              // 8 spare in the first buffer
      {40, 25, {1280, 25 * 40 + 320}},  // fits with 7 spare: read again
      {40, 32, {1280, 32 * 40 + 320}},  // fits exactly
      {40, 33, {1280, 33 * 40 + 320}},  // too small
      {40, 90, {1280, 90 * 40 + 320}},
      {48, 18, {1280}},              // (1280 - 864) / 48 = 8
      {48, 19, {1280, 19 * 48 + 384}},  // 7 spare 48-byte descriptors
      {48, 40, {1280, 40 * 48 + 384}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.stride << " x " << c.descriptors);
    Options options;
    options.descriptor_size = c.stride;
    FakeFirmware fw(options);
    shape_map(fw, c.descriptors);
    // Save the pointer before replacing it, otherwise the wrapper would forward to itself.
    real_allocate_pool = fw.boot()->AllocatePool;
    fw.boot()->AllocatePool = recording_allocate_pool;
    // The list is global and would still hold the previous case's requests.
    pool_requests.clear();

    Read r;
    ASSERT_EQ(fetch_memory_map(r.request()), EFI_SUCCESS);
    EXPECT_EQ(pool_requests, c.requests);
    EXPECT_EQ(r.descriptor_bytes, c.stride);
    EXPECT_EQ(r.map_bytes, c.descriptors * c.stride);
    // The size reported is that of the whole buffer, spare room included: 1320 for 25 entries of
    // 40 bytes, not 1000.
    EXPECT_EQ(r.buffer_bytes, c.requests.back());
    EXPECT_EQ(r.version, EFI_MEMORY_DESCRIPTOR_VERSION);
    EXPECT_EQ(r.map_key, fw.map_key());
    // Only the final buffer is left, and it holds the firmware's map.
    ASSERT_EQ(fw.pool_blocks().size(), 1u);
    EXPECT_EQ(fw.pool_blocks().front().address, r.map);
    EXPECT_EQ(fw.pool_blocks().front().type, EfiLoaderData);
    const auto expected = fw.memory_map();
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(r.map);
    for (uint32_t i = 0; i < c.descriptors; ++i) {
      EFI_MEMORY_DESCRIPTOR d;
      // Entries lie c.stride bytes apart, which can be more than sizeof d, so indexing r.map as an
      // array would land on the wrong bytes.
      memcpy(&d, bytes + i * c.stride, sizeof d);
      EXPECT_EQ(d.PhysicalStart, expected[i].PhysicalStart);
      EXPECT_EQ(d.NumberOfPages, expected[i].NumberOfPages);
    }
    fw.boot()->FreePool(r.map);
    EXPECT_TRUE(fw.problems().empty());
  }
}

TEST(FetchMemoryMap, NullKeyAndVersionAreNotReported) {
  FakeFirmware fw;
  EFI_MEMORY_DESCRIPTOR* map = nullptr;
  UINTN map_bytes = 0, descriptor_bytes = 0, buffer_bytes = 0;
  ASSERT_EQ(fetch_memory_map({&map, &map_bytes, &descriptor_bytes, nullptr, nullptr, &buffer_bytes}),
            EFI_SUCCESS);
  // The eight spare descriptors are still there when the caller leaves out the key and version.
  EXPECT_GE(buffer_bytes, map_bytes + 8 * descriptor_bytes);
  fw.boot()->FreePool(map);
  EXPECT_TRUE(fw.problems().empty());
}

TEST(FetchMemoryMap, FirmwareFailuresLeaveNothingAllocated) {
  const struct {
    Service service;
    uint32_t nth;
    EFI_STATUS status;
  } cases[] = {
      {Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES},
      {Service::GetMemoryMap, 1, EFI_DEVICE_ERROR},
      {Service::AllocatePool, 2, EFI_OUT_OF_RESOURCES},  // the grown buffer
      {Service::GetMemoryMap, 2, EFI_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fake::service_name(c.service));
    FakeFirmware fw;
    // 40 descriptors of 48 bytes need 1920 bytes, more than the first 1280.
    shape_map(fw, 40);  // needs a second read
    fw.fail_nth(c.service, c.nth, c.status);
    Read r;
    // The firmware's own status must come back unchanged, whichever of the two rounds failed.
    EXPECT_EQ(fetch_memory_map(r.request()), c.status);
    EXPECT_TRUE(fw.pool_blocks().empty());
    EXPECT_TRUE(fw.problems().empty());
  }
}

// GetMemoryMap that answers with a chosen descriptor size or map size.
EFI_STATUS (*real_get_memory_map)(UINTN*, EFI_MEMORY_DESCRIPTOR*, UINTN*, UINTN*, uint32_t*);
UINTN forced_stride;
bool force_too_small;
bool force_oversized_map;
EFI_STATUS lying_get_memory_map(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key,
                                UINTN* stride, uint32_t* version) {
  // The real call overwrites *size, so the offered size is kept for the false answers below.
  const UINTN buffer = *size;
  EFI_STATUS status = real_get_memory_map(size, map, key, stride, version);
  *stride = forced_stride;
  if (force_too_small) {
    // Too small, yet asking for no more than was offered.
    *size = buffer;
    return EFI_BUFFER_TOO_SMALL;
  }
  // The status stays as the real call gave it, so a success can come with a map said to end 48
  // bytes past the buffer.
  if (force_oversized_map) *size = buffer + 48;
  return status;
}

TEST(FetchMemoryMap, RefusesMapsThatCannotBeWalked) {
  const struct {
    const char* what;
    UINTN stride;
    bool too_small, oversized;
  } cases[] = {
      {"descriptor size 0", 0, false, false},
      {"descriptor smaller than its fields", 32, false, false},
      {"map larger than its buffer", 48, false, true},
      // Growing by nothing would read the same answer for ever.
      {"too small without asking for more room", 0, true, false},
      {"too small without asking for more room, with a stride", 48, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFirmware fw;
    real_get_memory_map = fw.boot()->GetMemoryMap;
    fw.boot()->GetMemoryMap = lying_get_memory_map;
    forced_stride = c.stride;
    force_too_small = c.too_small;
    force_oversized_map = c.oversized;
    Read r;
    EXPECT_EQ(fetch_memory_map(r.request()), EFI_LOAD_ERROR);
    EXPECT_TRUE(fw.pool_blocks().empty());
    // The first answer is enough to refuse, so no second buffer may be requested.
    EXPECT_LE(fw.calls(Service::AllocatePool), 1u);
    EXPECT_TRUE(fw.problems().empty());
  }
}

// A firmware that fills the descriptor size only when the map fits.
EFI_STATUS stride_on_success_only(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key,
                                  UINTN* stride, uint32_t* version) {
  const EFI_STATUS status = real_get_memory_map(size, map, key, stride, version);
  // Unlike the refused case with stride 0, the needed size is still reported truthfully here, so
  // the reader can make progress.
  if (status == EFI_BUFFER_TOO_SMALL) *stride = 0;
  return status;
}

TEST(FetchMemoryMap, DescriptorSizeMattersOnlyOnASuccessfulRead) {
  for (uint32_t descriptors : {40u, 300u}) {
    SCOPED_TRACE(descriptors);
    FakeFirmware fw;
    shape_map(fw, descriptors);  // the first buffer is too small
    real_get_memory_map = fw.boot()->GetMemoryMap;
    fw.boot()->GetMemoryMap = stride_on_success_only;
    Read r;
    ASSERT_EQ(fetch_memory_map(r.request()), EFI_SUCCESS);
    EXPECT_EQ(r.descriptor_bytes, 48u);
    EXPECT_EQ(r.map_bytes, descriptors * 48u);
    // A lower bound, because a stride of 0 gives no measure for the spare room until a read
    // succeeds. For 40 descriptors it is 1920 + 384 = 2304 bytes.
    EXPECT_GE(r.buffer_bytes, r.map_bytes + 8 * 48u);
    ASSERT_EQ(fw.pool_blocks().size(), 1u);
    fw.boot()->FreePool(r.map);
    EXPECT_TRUE(fw.problems().empty());
  }
}

// Eight spare descriptors of 48 bytes add 0x180 to 0xffffff00, giving 0x100000080, which 32 bits
// would cut to 0x80. The reader has to stop before asking for such a tiny buffer, so the only
// allocation is the first one, and it is freed.
TEST(FetchMemoryMap, GrowthThatWouldWrapIsRefused) {
  FakeFirmware fw;
  real_get_memory_map = fw.boot()->GetMemoryMap;
  fw.boot()->GetMemoryMap = [](UINTN* size, EFI_MEMORY_DESCRIPTOR*, UINTN*, UINTN* stride,
                               uint32_t*) -> EFI_STATUS {
    *size = 0xffffff00u;
    *stride = 48;
    return EFI_BUFFER_TOO_SMALL;
  };
  Read r;
  EXPECT_EQ(fetch_memory_map(r.request()), EFI_LOAD_ERROR);
  EXPECT_EQ(fw.calls(Service::AllocatePool), 1u);
  EXPECT_TRUE(fw.pool_blocks().empty());
}

}  // namespace
