// The fake firmware's own books: every UEFI test trusts them, so the ways
// they flag misuse and inject failures are checked here once.
#include "tests/host/support/fake_firmware.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using fake::FakeFirmware;
using fake::Service;

// Looks the table up through the global each time, so it works only while a FakeFirmware is alive:
// afterwards system_table is null.
EFI_BOOT_SERVICES* boot() { return system_table->BootServices; }

// The inner braces end the fake's life before the last check. Code that used the table after its
// fake is gone would meet a null pointer, not a stale one.
TEST(FakeFirmware, PointsTheStubAtItsTableWhileAlive) {
  {
    FakeFirmware fw;
    EXPECT_EQ(system_table, fw.table());
    EXPECT_EQ(system_table->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
    void* interface = nullptr;
    EXPECT_EQ(boot()->HandleProtocol(fw.image_handle(), &EFI_LOADED_IMAGE_PROTOCOL_GUID, &interface),
              EFI_SUCCESS);
    EXPECT_EQ(interface, &fw.loaded_image());
  }
  EXPECT_EQ(system_table, nullptr);
}

// Freed addresses are remembered, so a second FreePool is named a double free, while an address
// that was never handed out is named no pool block. Both give the same status; only problems()
// tells them apart, in the order of the calls.
TEST(FakeFirmware, PoolBooksAndDoubleFree) {
  FakeFirmware fw;
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(boot()->AllocatePool(EfiLoaderData, 16, &a), EFI_SUCCESS);
  ASSERT_EQ(boot()->AllocatePool(EfiRuntimeServicesData, 64, &b), EFI_SUCCESS);
  EXPECT_EQ(static_cast<uint8_t*>(a)[15], 0xaf);  // never handed out zeroed
  EXPECT_EQ(fw.pool_blocks_of_type(EfiLoaderData), 1u);
  EXPECT_EQ(fw.pool_blocks_of_type(EfiRuntimeServicesData), 1u);
  EXPECT_EQ(boot()->FreePool(a), EFI_SUCCESS);
  EXPECT_TRUE(fw.problems().empty());
  EXPECT_EQ(boot()->FreePool(a), EFI_INVALID_PARAMETER);
  int on_stack;
  EXPECT_EQ(boot()->FreePool(&on_stack), EFI_INVALID_PARAMETER);
  ASSERT_EQ(fw.problems().size(), 2u);
  EXPECT_NE(fw.problems()[0].find("double free"), std::string::npos);
  EXPECT_NE(fw.problems()[1].find("not a pool block"), std::string::npos);
  ASSERT_EQ(fw.pool_blocks().size(), 1u);
  EXPECT_EQ(fw.pool_blocks()[0].address, b);
}

// fail_nth counts from 1 and fails that one call; fail_always holds until clear_failures(). A
// failed call is still counted in calls() but has no effect, so three AllocatePool calls leave two
// blocks.
TEST(FakeFirmware, FailsTheNthCallOrEveryCall) {
  FakeFirmware fw;
  fw.fail_nth(Service::AllocatePool, 2, EFI_OUT_OF_RESOURCES);
  std::vector<EFI_STATUS> results;
  for (int i = 0; i < 3; ++i) {
    void* block = nullptr;
    results.push_back(boot()->AllocatePool(EfiLoaderData, 8, &block));
  }
  EXPECT_EQ(results, (std::vector<EFI_STATUS>{EFI_SUCCESS, EFI_OUT_OF_RESOURCES, EFI_SUCCESS}));
  EXPECT_EQ(fw.calls(Service::AllocatePool), 3u);
  EXPECT_EQ(fw.pool_blocks().size(), 2u);  // the failed call allocated nothing

  fw.fail_always(Service::Stall, EFI_DEVICE_ERROR);
  EXPECT_EQ(boot()->Stall(1), EFI_DEVICE_ERROR);
  EXPECT_EQ(boot()->Stall(1), EFI_DEVICE_ERROR);
  EXPECT_EQ(fw.stalled_microseconds(), 0u);
  fw.clear_failures();
  EXPECT_EQ(boot()->Stall(5), EFI_SUCCESS);
  EXPECT_EQ(fw.stalled_microseconds(), 5u);
}

// The address passed in is the last byte the block may use, and the block is put as high as it
// goes. With the limit at offset 0xffffff, three pages take 0xffd000 to 0xffffff.
TEST(FakeFirmware, PagesAreRealMemoryBelowTheLimit) {
  FakeFirmware fw;
  EFI_PHYSICAL_ADDRESS at = fw.ram_base() + 0x1000000 - 1;  // highest byte allowed
  ASSERT_EQ(boot()->AllocatePages(AllocateMaxAddress, EfiLoaderData, 3, &at), EFI_SUCCESS);
  EXPECT_EQ(at, fw.ram_base() + 0x1000000 - 3 * 4096);
  // Would fault if the address were only a number in the books.
  memset(reinterpret_cast<void*>(static_cast<uintptr_t>(at)), 0, 3 * 4096);
  EFI_PHYSICAL_ADDRESS taken = at;
  EXPECT_EQ(boot()->AllocatePages(AllocateAddress, EfiLoaderData, 1, &taken), EFI_NOT_FOUND);
  // The limit leaves room for one page at the start of RAM, and two are wanted.
  EFI_PHYSICAL_ADDRESS low = fw.ram_base() + 4096 - 1;
  EXPECT_EQ(boot()->AllocatePages(AllocateMaxAddress, EfiLoaderData, 2, &low), EFI_NOT_FOUND);
  EXPECT_EQ(fw.pages_of_type(EfiLoaderData), 3u);
  EXPECT_TRUE(fw.problems().empty());
}

// A free must lie inside what is still allocated. Taking 1 page off 4 moves the start of the
// record up by 4096 and leaves 3. The page given back is remembered, so freeing it again is a
// double free and not a wrong count.
TEST(FakeFirmware, PageFreesAreCheckedAgainstTheAllocation) {
  FakeFirmware fw;
  EFI_PHYSICAL_ADDRESS at = 0;
  ASSERT_EQ(boot()->AllocatePages(AllocateAnyPages, EfiLoaderData, 4, &at), EFI_SUCCESS);
  EXPECT_EQ(boot()->FreePages(at, 5), EFI_NOT_FOUND);  // one page too many
  ASSERT_EQ(fw.problems().size(), 1u);
  EXPECT_NE(fw.problems()[0].find("wrong page count"), std::string::npos);
  EXPECT_EQ(fw.pages_of_type(EfiLoaderData), 4u);

  // Giving back the first page leaves the other three allocated.
  EXPECT_EQ(boot()->FreePages(at, 1), EFI_SUCCESS);
  ASSERT_EQ(fw.page_allocations().size(), 1u);
  EXPECT_EQ(fw.page_allocations()[0].address, at + 4096);
  EXPECT_EQ(fw.page_allocations()[0].pages, 3u);
  EXPECT_EQ(boot()->FreePages(at, 1), EFI_NOT_FOUND);
  ASSERT_EQ(fw.problems().size(), 2u);
  EXPECT_NE(fw.problems()[1].find("double free"), std::string::npos);
}

// With partial_page_frees off, 3 of 4 pages are refused and recorded as misuse, and the refusal
// leaves the allocation whole for the free of all 4.
TEST(FakeFirmware, StrictPageFreesWantTheWholeAllocation) {
  fake::Options options;
  options.partial_page_frees = false;
  FakeFirmware fw(options);
  EFI_PHYSICAL_ADDRESS at = 0;
  ASSERT_EQ(boot()->AllocatePages(AllocateAnyPages, EfiLoaderData, 4, &at), EFI_SUCCESS);
  EXPECT_EQ(boot()->FreePages(at, 3), EFI_NOT_FOUND);
  EXPECT_EQ(fw.problems().size(), 1u);
  EXPECT_EQ(boot()->FreePages(at, 4), EFI_SUCCESS);
  EXPECT_TRUE(fw.page_allocations().empty());
}

// The map is asked for first with no room, to learn the size, then with a buffer. Memory taken in
// between changes it: 16 pages at offset 0x200000 split the one free region into 0x200 free pages,
// the allocation and the rest.
TEST(FakeFirmware, MemoryMapDescribesAllocationsAndKeyFollowsChanges) {
  FakeFirmware fw;
  UINTN size = 0, key = 0, descriptor_size = 0;
  uint32_t version = 0;
  ASSERT_EQ(boot()->GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 48u);  // all of RAM free: one descriptor
  EXPECT_EQ(descriptor_size, 48u);

  EFI_PHYSICAL_ADDRESS at = fw.ram_base() + 0x200000;
  ASSERT_EQ(boot()->AllocatePages(AllocateAddress, EfiLoaderData, 16, &at), EFI_SUCCESS);
  // 500 bytes: 144 for the three descriptors, 336 for seven spare ones and 20 that hold no whole
  // descriptor. The fill of 0x5a shows which bytes were not written.
  std::vector<uint8_t> buffer(10 * 48 + 20, 0x5a);
  size = buffer.size();
  ASSERT_EQ(boot()->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buffer.data()),
                                 &key, &descriptor_size, &version),
            EFI_SUCCESS);
  ASSERT_EQ(size, 3 * 48u);
  EXPECT_EQ(version, 1u);
  // Entries are 48 bytes apart, as the firmware reported, whatever the size of the struct; memcpy
  // avoids reading the byte buffer through a struct pointer.
  auto descriptor = [&](int i) {
    EFI_MEMORY_DESCRIPTOR d;
    memcpy(&d, buffer.data() + i * 48, sizeof d);
    return d;
  };
  EXPECT_EQ(descriptor(0).Type, EfiConventionalMemory);
  EXPECT_EQ(descriptor(0).NumberOfPages, 0x200u);
  EXPECT_EQ(descriptor(1).Type, EfiLoaderData);
  EXPECT_EQ(descriptor(1).PhysicalStart, at);
  EXPECT_EQ(descriptor(1).NumberOfPages, 16u);
  EXPECT_EQ(descriptor(2).PhysicalStart, at + 16 * 4096);
  // Whole descriptors of room after the map read as all of RAM free; a
  // part of one stays as it was.
  for (int i = 3; i < 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(descriptor(i).Type, EfiConventionalMemory);
    EXPECT_EQ(descriptor(i).PhysicalStart, fw.ram_base());
    EXPECT_EQ(descriptor(i).NumberOfPages, fw.ram_bytes() / 4096u);
  }
  EXPECT_EQ(std::vector<uint8_t>(buffer.end() - 20, buffer.end()), std::vector<uint8_t>(20, 0x5a));

  // A stale key is refused; the current one lets the stub out.
  void* block = nullptr;
  // This allocation makes the key from the last GetMemoryMap stale, so the first exit below is
  // refused and boot services stay in use.
  ASSERT_EQ(boot()->AllocatePool(EfiLoaderData, 8, &block), EFI_SUCCESS);
  EXPECT_EQ(boot()->ExitBootServices(fw.image_handle(), key), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(fw.boot_services_exited());
  EXPECT_EQ(boot()->ExitBootServices(fw.image_handle(), fw.map_key()), EFI_SUCCESS);
  EXPECT_TRUE(fw.problems().empty());
}

// One page at offset 0x100000 splits RAM in three. The free part above it comes first here, so a
// stub that relies on rising addresses is found out.
TEST(FakeFirmware, MapCanListTheHighestRegionFirst) {
  fake::Options options;
  options.map_descending = true;
  FakeFirmware fw(options);
  EFI_PHYSICAL_ADDRESS at = fw.ram_base() + 0x100000;
  ASSERT_EQ(boot()->AllocatePages(AllocateAddress, EfiLoaderData, 1, &at), EFI_SUCCESS);
  const auto map = fw.memory_map();
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(map[0].PhysicalStart, at + 4096);
  EXPECT_EQ(map[1].PhysicalStart, at);
  EXPECT_EQ(map[2].PhysicalStart, fw.ram_base());
}

// Refused calls must also do nothing: no block is entered and no text is kept. The null map is
// turned down with an error but not recorded as misuse, while console output after the exit is
// flagged like a boot service.
TEST(FakeFirmware, BootServicesAfterExitAreFlagged) {
  FakeFirmware fw;
  ASSERT_EQ(boot()->ExitBootServices(fw.image_handle(), fw.map_key()), EFI_SUCCESS);
  EXPECT_EQ(system_table->RuntimeServices->SetVirtualAddressMap(0, 48, 1, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_TRUE(fw.problems().empty());  // runtime services stay available
  void* block = nullptr;
  EXPECT_EQ(boot()->AllocatePool(EfiLoaderData, 8, &block), EFI_UNSUPPORTED);
  EXPECT_EQ(system_table->ConOut->OutputString(system_table->ConOut, u"x"), EFI_UNSUPPORTED);
  ASSERT_EQ(fw.problems().size(), 2u);
  EXPECT_NE(fw.problems()[0].find("AllocatePool called after ExitBootServices"), std::string::npos);
  EXPECT_TRUE(fw.pool_blocks().empty());
  EXPECT_TRUE(fw.output().empty());
}

// The GUID is the key: a second install replaces the pointer without adding an entry, and a null
// pointer removes the entry, or reports not found when there is none.
TEST(FakeFirmware, ConfigurationTablesInstallReplaceAndRemove) {
  FakeFirmware fw;
  int first = 1, second = 2;
  EXPECT_EQ(boot()->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(boot()->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, &first), EFI_SUCCESS);
  EXPECT_EQ(boot()->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, &second), EFI_SUCCESS);
  ASSERT_EQ(system_table->NumberOfTableEntries, 1u);
  EXPECT_EQ(system_table->ConfigurationTable[0].VendorTable, &second);
  EXPECT_EQ(boot()->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, nullptr), EFI_SUCCESS);
  EXPECT_EQ(fw.configuration_table_count(), 0u);
}

// Handles come back in the order they were added; a protocol installed on no handle gives not
// found.
TEST(FakeFirmware, LocateHandleReportsTheNeededSize) {
  FakeFirmware fw;
  int gop1, gop2;
  EFI_HANDLE h1 = fw.add_handle(), h2 = fw.add_handle();
  fw.install_protocol(h1, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop1);
  fw.install_protocol(h2, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop2);
  UINTN size = 0;
  ASSERT_EQ(boot()->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size,
                                 nullptr),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 8u);
  EFI_HANDLE handles[2];
  ASSERT_EQ(boot()->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size,
                                 handles),
            EFI_SUCCESS);
  EXPECT_EQ(handles[0], h1);
  EXPECT_EQ(handles[1], h2);
  EXPECT_EQ(boot()->LocateHandle(ByProtocol, &EFI_RNG_PROTOCOL_GUID, nullptr, &size, handles),
            EFI_NOT_FOUND);
}

TEST(FakeFirmware, EventsClosedTwiceAreFlagged) {
  FakeFirmware fw;
  EFI_EVENT event = nullptr;
  ASSERT_EQ(boot()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &event), EFI_SUCCESS);
  EXPECT_EQ(fw.open_events(), 1u);
  EXPECT_EQ(boot()->CloseEvent(event), EFI_SUCCESS);
  EXPECT_EQ(fw.open_events(), 0u);
  EXPECT_EQ(boot()->CloseEvent(event), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fw.problems().size(), 1u);
}

// A handle matches only if it has both the protocol and a device path that begins the caller's
// path. At first no handle has both, so the search fails; once the vendor handle gets the
// protocol, it is found and path moves over the 20 matched bytes to the file node.
TEST(FakeFirmware, LocateDevicePathTakesTheLongestMatchAndMovesPastIt) {
  FakeFirmware fw;
  // Path of the handle: one vendor node and the end node; the caller's
  // path carries a further file node after the vendor node.
  struct Path {
    // A node is type, subtype and a 16-bit length with the low byte first, then its data; the
    // length includes this header. Byte arrays have no padding between them, so the nodes follow
    // each other directly.
    uint8_t vendor[20];
    uint8_t file[8];
    uint8_t end[4];
  } wanted = {{EFI_DEVICE_PATH_TYPE_MEDIA, EFI_DEVICE_PATH_SUBTYPE_MEDIA_VENDOR, 20, 0, 1, 2, 3},
              {EFI_DEVICE_PATH_TYPE_MEDIA, EFI_DEVICE_PATH_SUBTYPE_MEDIA_FILE_PATH, 8, 0, 'a'},
              {EFI_DEVICE_PATH_TYPE_END, EFI_DEVICE_PATH_SUBTYPE_END_ENTIRE, 4, 0}};
  uint8_t own[24] = {};
  memcpy(own, wanted.vendor, 20);
  memcpy(own + 20, wanted.end, 4);
  int load_file;
  EFI_HANDLE with_path = fw.add_handle();
  fw.install_protocol(with_path, EFI_DEVICE_PATH_PROTOCOL_GUID, own);
  EFI_HANDLE other = fw.add_handle();  // the protocol, but no path
  fw.install_protocol(other, EFI_LOAD_FILE2_PROTOCOL_GUID, &load_file);

  auto* path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(&wanted);
  EFI_HANDLE device = nullptr;
  EXPECT_EQ(boot()->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &path, &device), EFI_NOT_FOUND);
  fw.install_protocol(with_path, EFI_LOAD_FILE2_PROTOCOL_GUID, &load_file);
  ASSERT_EQ(boot()->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &path, &device), EFI_SUCCESS);
  EXPECT_EQ(device, with_path);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(path), wanted.file);
}

// size is both input and output: 0 is too small, the firmware stores 1, and the same variable then
// serves the second call.
TEST(FakeFirmware, VariablesReportTheirSizeFirst) {
  FakeFirmware fw;
  fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, EFI_VARIABLE_BOOTSERVICE_ACCESS, {1});
  uint8_t value = 0;
  uint32_t attributes = 0;
  UINTN size = 0;
  auto* rt = system_table->RuntimeServices;
  EXPECT_EQ(rt->GetVariable(u"SecureBoot", &EFI_GLOBAL_VARIABLE, &attributes, &size, &value),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(rt->GetVariable(u"SecureBoot", &EFI_GLOBAL_VARIABLE, &attributes, &size, &value),
            EFI_SUCCESS);
  EXPECT_EQ(value, 1);
  EXPECT_EQ(attributes, EFI_VARIABLE_BOOTSERVICE_ACCESS);
  // A variable is found by name and vendor GUID together, so the same name under another GUID does
  // not exist.
  EXPECT_EQ(rt->GetVariable(u"SecureBoot", &EFI_PCI_IO_PROTOCOL_GUID, &attributes, &size, &value),
            EFI_NOT_FOUND);
}

}  // namespace
