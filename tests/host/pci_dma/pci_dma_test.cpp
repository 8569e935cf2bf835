// Early PCI DMA stop: which devices lose their drivers, which bridges lose
// bus mastering, what each firmware failure costs, and that the exit from
// boot services runs it once.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/host/support/fake_firmware.h"
#include "uefi/cmdline.h"
#include "uefi/fdt/device_tree.h"
#include "uefi/memory.h"
#include "uefi/pci_dma.h"

namespace {

using fake::FakeFirmware;
using fake::Service;

constexpr uint16_t VGA = 0x0300, OTHER_DISPLAY = 0x0380, NETWORK = 0x0200, BRIDGE = 0x0604;
constexpr uint16_t BME = 0x0004;

const std::string locate_failed = "EFI stub: ERROR: Failed to locate PCI I/O handles'\\r\\n";
const std::string alloc_failed =
    "EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\\r\\n";
const std::string write_failed = "EFI stub: ERROR: Failed to disable PCI busmastering\\r\\n";

// What happened, in order, across devices and the firmware: "disconnect N"
// and "write N 0xVALUE", N being the device's index.
std::vector<std::string>* journal = nullptr;

// One PCI function behind EFI_PCI_IO_PROTOCOL: its configuration space, its
// bus, and failures to inject. Any access other than one 16-bit unit at the
// command register or the class word is recorded as misuse.
struct Device {
  EFI_PCI_IO_PROTOCOL protocol{};  // first: the thunks find the device from it
  int index = 0;
  EFI_HANDLE handle = nullptr;
  uint8_t config[256]{};
  UINTN bus = 0;
  EFI_STATUS location_status = EFI_SUCCESS;
  uint32_t class_reads_to_fail = 0;  // the next this many class-word reads fail
  bool command_read_fails = false;
  bool write_fails = false;
  std::vector<uint16_t> writes;
  std::vector<std::string> misuse;

  uint16_t word(uint32_t offset) const {
    return static_cast<uint16_t>(config[offset] | config[offset + 1] << 8);
  }
  void set_word(uint32_t offset, uint16_t value) {
    config[offset] = static_cast<uint8_t>(value);
    config[offset + 1] = static_cast<uint8_t>(value >> 8);
  }
  uint16_t command() const { return word(0x04); }

  static Device& of(EFI_PCI_IO_PROTOCOL* self) { return *reinterpret_cast<Device*>(self); }

  bool proper(uint32_t width, uint32_t offset, UINTN count, const char* what) {
    if (width == EfiPciIoWidthUint16 && count == 1 && (offset == 0x04 || offset == 0x0a))
      return true;
    misuse.push_back(std::string(what) + " width " + std::to_string(width) + " offset " +
                     std::to_string(offset) + " count " + std::to_string(count));
    return false;
  }

  static EFI_STATUS read(EFI_PCI_IO_PROTOCOL* self, uint32_t width, uint32_t offset, UINTN count,
                         void* buffer) {
    Device& d = of(self);
    if (!d.proper(width, offset, count, "read")) return EFI_INVALID_PARAMETER;
    if (offset == 0x0a && d.class_reads_to_fail > 0) {
      --d.class_reads_to_fail;
      return EFI_DEVICE_ERROR;
    }
    if (offset == 0x04 && d.command_read_fails) return EFI_DEVICE_ERROR;
    memcpy(buffer, d.config + offset, 2);
    return EFI_SUCCESS;
  }
  static EFI_STATUS write(EFI_PCI_IO_PROTOCOL* self, uint32_t width, uint32_t offset, UINTN count,
                          void* buffer) {
    Device& d = of(self);
    if (!d.proper(width, offset, count, "write")) return EFI_INVALID_PARAMETER;
    if (offset != 0x04) d.misuse.push_back("write to the class word");
    uint16_t value;
    memcpy(&value, buffer, 2);
    d.writes.push_back(value);
    char line[48];
    snprintf(line, sizeof line, "write %d 0x%04x", d.index, value);
    if (journal) journal->push_back(line);
    if (d.write_fails) return EFI_DEVICE_ERROR;
    d.set_word(offset, value);
    return EFI_SUCCESS;
  }
  static EFI_STATUS location(EFI_PCI_IO_PROTOCOL* self, UINTN* segment, UINTN* bus,
                             UINTN* device, UINTN* function) {
    Device& d = of(self);
    if (!segment || !bus || !device || !function) d.misuse.push_back("GetLocation null output");
    if (d.location_status != EFI_SUCCESS) return d.location_status;
    *segment = 0;
    *bus = d.bus;
    *device = static_cast<UINTN>(d.index);
    *function = 0;
    return EFI_SUCCESS;
  }
};
static_assert(offsetof(Device, protocol) == 0);

EFI_STATUS (*real_disconnect)(EFI_HANDLE, EFI_HANDLE, EFI_HANDLE) = nullptr;

class PciDma : public ::testing::Test {
 protected:
  void SetUp() override {
    journal = &events;
    real_disconnect = fw.boot()->DisconnectController;
    fw.boot()->DisconnectController = [](EFI_HANDLE controller, EFI_HANDLE driver,
                                         EFI_HANDLE child) {
      if (journal) {
        for (size_t i = 0; i < current->devices.size(); ++i)
          if (current->devices[i]->handle == controller)
            journal->push_back("disconnect " + std::to_string(i));
      }
      return real_disconnect(controller, driver, child);
    };
    current = this;
  }
  void TearDown() override {
    journal = nullptr;
    current = nullptr;
    for (const auto& d : devices) EXPECT_EQ(d->misuse, std::vector<std::string>{}) << d->index;
    EXPECT_EQ(fw.problems(), std::vector<std::string>{});
    // Only the final memory map of a successful exit may stay.
    EXPECT_EQ(fw.pool_blocks().size(), map_stays ? 1u : 0u)
        << "pci_handle must not outlive the operation";
  }

  Device& add(UINTN bus, uint16_t class_word, uint16_t command) {
    auto d = std::make_unique<Device>();
    d->index = static_cast<int>(devices.size());
    d->bus = bus;
    d->set_word(0x0a, class_word);
    d->set_word(0x04, command);
    d->set_word(0x00, 0x1af4);  // vendor, so a misplaced read would not see zeros
    d->protocol.Pci.Read = Device::read;
    d->protocol.Pci.Write = Device::write;
    d->protocol.GetLocation = Device::location;
    d->handle = fw.add_handle();
    fw.install_protocol(d->handle, EFI_PCI_IO_PROTOCOL_GUID, &d->protocol);
    devices.push_back(std::move(d));
    return *devices.back();
  }

  std::vector<EFI_HANDLE> disconnected() const {
    std::vector<EFI_HANDLE> list;
    for (const auto& d : fw.disconnects()) {
      EXPECT_EQ(d.driver, nullptr);
      EXPECT_EQ(d.child, nullptr);
      list.push_back(d.controller);
    }
    return list;
  }
  std::string shown() const { return fake::printable(fw.output_text()); }

  static PciDma* current;
  FakeFirmware fw;
  std::vector<std::unique_ptr<Device>> devices;
  std::vector<std::string> events;
  bool map_stays = false;
};
PciDma* PciDma::current = nullptr;

// ---- the main road -----------------------------------------------------------

TEST_F(PciDma, DriversGoOffBusZeroExceptVgaThenEveryBridgeStopsMastering) {
  add(0, VGA, 0x0007);            // 0: root bus, keeps everything
  add(0, NETWORK, 0x0007);        // 1: root bus, keeps everything
  add(0, BRIDGE, 0x0107);         // 2: root bridge: driver stays, mastering goes
  add(1, VGA, 0x0007);            // 3: VGA behind a bridge keeps its driver
  add(1, OTHER_DISPLAY, 0x0007);  // 4: any other display there loses it
  add(1, BRIDGE, 0x0406);         // 5: bridge behind a bridge: both
  add(2, BRIDGE, 0x0003);         // 6: bus mastering already off: no write
  add(2, NETWORK, 0x0006);        // 7: ordinary device behind a bridge
  add(3, 0x0301, 0x0007);         // 8: XGA display: not VGA-compatible

  stop_pci_bridge_dma();

  EXPECT_EQ(events, (std::vector<std::string>{"disconnect 4", "disconnect 5", "disconnect 6",
                                               "disconnect 7", "disconnect 8",
                                               "write 2 0x0103", "write 5 0x0402"}));
  EXPECT_EQ(disconnected(), (std::vector<EFI_HANDLE>{devices[4]->handle, devices[5]->handle,
                                                     devices[6]->handle, devices[7]->handle,
                                                     devices[8]->handle}));
  EXPECT_EQ(devices[2]->command(), 0x0103);
  EXPECT_EQ(devices[5]->command(), 0x0402);
  EXPECT_EQ(devices[6]->command(), 0x0003);
  for (int i : {0, 1, 3, 4, 7, 8}) EXPECT_EQ(devices[i]->writes.size(), 0u) << i;
  EXPECT_EQ(shown(), "");
  EXPECT_EQ(fw.calls(Service::LocateHandle), 2u);
  EXPECT_EQ(fw.calls(Service::AllocatePool), 1u);
  EXPECT_EQ(fw.calls(Service::FreePool), 1u);
}

// The handle buffer is loader data of exactly the size the firmware asked for.
TEST_F(PciDma, HandleBufferIsLoaderDataOfTheReportedSize) {
  static std::vector<fake::PoolBlock> seen;
  seen.clear();
  Device& d = add(1, NETWORK, 0x0006);
  add(0, NETWORK, 0x0006);
  add(0, NETWORK, 0x0006);
  d.protocol.GetLocation = [](EFI_PCI_IO_PROTOCOL* self, UINTN* s, UINTN* b, UINTN* v,
                              UINTN* f) {
    seen = FakeFirmware::current()->pool_blocks();
    return Device::location(self, s, b, v, f);
  };
  stop_pci_bridge_dma();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].size, 3 * sizeof(EFI_HANDLE));
  EXPECT_EQ(seen[0].type, EfiLoaderData);
}

// ---- no handles, and the failures before the walk -----------------------------

EFI_STATUS size_query_answer = EFI_SUCCESS;

TEST_F(PciDma, SizeQueryAnswers) {
  struct Case {
    EFI_STATUS status;
    std::string message;
  } cases[] = {
      {EFI_SUCCESS, ""},  // zero handles
      {EFI_NOT_FOUND, ""},
      {EFI_DEVICE_ERROR, locate_failed},
      {EFI_INVALID_PARAMETER, locate_failed},
      {EFI_OUT_OF_RESOURCES, locate_failed},
  };
  add(1, BRIDGE, 0x0007);
  auto real = fw.boot()->LocateHandle;
  fw.boot()->LocateHandle = [](uint32_t, const EFI_GUID*, void*, UINTN*, EFI_HANDLE*) {
    return size_query_answer;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    fw.clear_output();
    size_query_answer = c.status;
    stop_pci_bridge_dma();
    EXPECT_EQ(shown(), c.message);
    EXPECT_EQ(fw.calls(Service::AllocatePool), 0u);
    EXPECT_TRUE(fw.disconnects().empty());
    EXPECT_TRUE(devices[0]->writes.empty());
  }
  fw.boot()->LocateHandle = real;
}

TEST_F(PciDma, NoPciHandleAtAllIsQuiet) {
  stop_pci_bridge_dma();  // the fake answers EFI_NOT_FOUND
  EXPECT_EQ(shown(), "");
  EXPECT_EQ(fw.calls(Service::LocateHandle), 1u);
  EXPECT_EQ(fw.calls(Service::AllocatePool), 0u);
  EXPECT_EQ(fw.calls(Service::HandleProtocol), 0u);
}

TEST_F(PciDma, AllocationFailureStopsBeforeAnything) {
  add(1, BRIDGE, 0x0007);
  fw.fail_nth(Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
  stop_pci_bridge_dma();
  EXPECT_EQ(shown(), alloc_failed);
  EXPECT_EQ(fw.calls(Service::LocateHandle), 1u);
  EXPECT_EQ(fw.calls(Service::FreePool), 0u);
  EXPECT_TRUE(fw.disconnects().empty());
  EXPECT_EQ(devices[0]->command(), 0x0007);
}

TEST_F(PciDma, SecondLocateFailureFreesTheBuffer) {
  add(1, BRIDGE, 0x0007);
  fw.fail_nth(Service::LocateHandle, 2, EFI_DEVICE_ERROR);
  stop_pci_bridge_dma();
  EXPECT_EQ(shown(), locate_failed);
  EXPECT_EQ(fw.calls(Service::FreePool), 1u);  // TearDown: nothing left
  EXPECT_EQ(fw.calls(Service::HandleProtocol), 0u);
  EXPECT_TRUE(fw.disconnects().empty());
  EXPECT_EQ(devices[0]->command(), 0x0007);
}

// A firmware whose second answer claims more bytes than the buffer it was
// given: only the buffer is walked (ASan would see anything beyond it).
TEST_F(PciDma, SecondAnswerLargerThanTheBufferIsNotWalkedPast) {
  add(1, BRIDGE, 0x0007);
  add(1, BRIDGE, 0x0007);
  static decltype(EFI_BOOT_SERVICES::LocateHandle) real;
  real = fw.boot()->LocateHandle;
  fw.boot()->LocateHandle = [](uint32_t type, const EFI_GUID* guid, void* key, UINTN* size,
                               EFI_HANDLE* buffer) {
    EFI_STATUS status = real(type, guid, key, size, buffer);
    if (buffer != nullptr && status == EFI_SUCCESS) *size += 64;
    return status;
  };
  stop_pci_bridge_dma();
  fw.boot()->LocateHandle = real;
  EXPECT_EQ(fw.calls(Service::HandleProtocol), 4u);  // two handles, two passes
  EXPECT_EQ(devices[0]->command(), 0x0003);
  EXPECT_EQ(devices[1]->command(), 0x0003);
}

// ---- failures on one handle ------------------------------------------------------

// Each case: one bridge on bus 1 with a failure, followed by a healthy one
// that must be handled in full whatever happened to the first.
TEST(PciDmaHandleFailure, PassesOverThatHandleInThatPassOnly) {
  enum Fault { FIRST_HANDLE_PROTOCOL, SECOND_HANDLE_PROTOCOL, LOCATION, FIRST_CLASS_READ,
               EVERY_CLASS_READ, COMMAND_READ };
  struct Case {
    const char* name;
    Fault fault;
    bool disconnected;
    bool written;
  } cases[] = {
      {"HandleProtocol in the first pass", FIRST_HANDLE_PROTOCOL, false, true},
      {"HandleProtocol in the second pass", SECOND_HANDLE_PROTOCOL, true, false},
      {"GetLocation", LOCATION, false, true},
      {"class read in the first pass", FIRST_CLASS_READ, false, true},
      {"every class read", EVERY_CLASS_READ, false, false},
      {"command read", COMMAND_READ, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFirmware local;  // one per case: call counts start at 0
    Device faulty, healthy;
    for (Device* d : {&faulty, &healthy}) {
      d->index = d == &faulty ? 0 : 1;
      d->bus = 1;
      d->set_word(0x0a, BRIDGE);
      d->set_word(0x04, 0x0007);
      d->protocol.Pci.Read = Device::read;
      d->protocol.Pci.Write = Device::write;
      d->protocol.GetLocation = Device::location;
      d->handle = local.add_handle();
      local.install_protocol(d->handle, EFI_PCI_IO_PROTOCOL_GUID, &d->protocol);
    }
    switch (c.fault) {
      // Calls 1 and 2 are the first pass, 3 and 4 the second.
      case FIRST_HANDLE_PROTOCOL:
        local.fail_nth(Service::HandleProtocol, 1, EFI_UNSUPPORTED);
        break;
      case SECOND_HANDLE_PROTOCOL:
        local.fail_nth(Service::HandleProtocol, 3, EFI_UNSUPPORTED);
        break;
      case LOCATION: faulty.location_status = EFI_DEVICE_ERROR; break;
      case FIRST_CLASS_READ: faulty.class_reads_to_fail = 1; break;
      case EVERY_CLASS_READ: faulty.class_reads_to_fail = 100; break;
      case COMMAND_READ: faulty.command_read_fails = true; break;
    }
    stop_pci_bridge_dma();

    std::vector<EFI_HANDLE> expected;
    if (c.disconnected) expected.push_back(faulty.handle);
    expected.push_back(healthy.handle);
    std::vector<EFI_HANDLE> got;
    for (const auto& d : local.disconnects()) got.push_back(d.controller);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(faulty.command(), c.written ? 0x0003 : 0x0007);
    EXPECT_EQ(faulty.writes.size(), c.written ? 1u : 0u);
    EXPECT_EQ(healthy.command(), 0x0003);
    EXPECT_EQ(fake::printable(local.output_text()), "");
    EXPECT_EQ(local.pool_blocks().size(), 0u);
    EXPECT_EQ(local.problems(), std::vector<std::string>{});
    EXPECT_EQ(faulty.misuse, std::vector<std::string>{});
    EXPECT_EQ(healthy.misuse, std::vector<std::string>{});
  }
}

TEST_F(PciDma, FailedWriteIsReportedOnceAndTheRestGoesOn) {
  Device& first = add(1, BRIDGE, 0x0007);
  add(0, BRIDGE, 0x0005);
  first.write_fails = true;
  stop_pci_bridge_dma();
  EXPECT_EQ(shown(), write_failed);
  EXPECT_EQ(first.writes, std::vector<uint16_t>{0x0003});  // tried once
  EXPECT_EQ(devices[1]->command(), 0x0001);
  EXPECT_EQ(fw.calls(Service::FreePool), 1u);
}

// A firmware that answers success without an interface: the handle is
// passed over in both passes instead of being called through.
TEST_F(PciDma, SuccessWithoutInterfaceIsPassedOver) {
  add(1, BRIDGE, 0x0007);
  Device& healthy = add(1, BRIDGE, 0x0007);
  static decltype(EFI_BOOT_SERVICES::HandleProtocol) real;
  static EFI_HANDLE empty;
  real = fw.boot()->HandleProtocol;
  empty = devices[0]->handle;
  fw.boot()->HandleProtocol = [](EFI_HANDLE handle, const EFI_GUID* guid, void** interface) {
    if (handle == empty) {
      *interface = nullptr;
      return EFI_SUCCESS;
    }
    return real(handle, guid, interface);
  };
  stop_pci_bridge_dma();
  fw.boot()->HandleProtocol = real;
  EXPECT_EQ(disconnected(), std::vector<EFI_HANDLE>{healthy.handle});
  EXPECT_EQ(devices[0]->command(), 0x0007);
  EXPECT_EQ(healthy.command(), 0x0003);
}

TEST_F(PciDma, DisconnectFailureIsIgnored) {
  Device& bridge = add(1, BRIDGE, 0x0007);
  fw.fail_always(Service::DisconnectController, EFI_DEVICE_ERROR);
  stop_pci_bridge_dma();
  EXPECT_EQ(shown(), "");
  EXPECT_EQ(bridge.command(), 0x0003);
}

// ---- inside the exit from boot services --------------------------------------------

EFI_STATUS accept_map(const memory_map_request&, void*) { return EFI_SUCCESS; }

struct MapVariables {
  EFI_MEMORY_DESCRIPTOR* map = nullptr;
  UINTN map_bytes = 0, descriptor_bytes = 0, map_key = 0, buffer_bytes = 0;
  uint32_t version = 0;
  memory_map_request request() {
    return {&map, &map_bytes, &descriptor_bytes, &version, &map_key, &buffer_bytes};
  }
};

// Its pool block changes the map after it was read, so the first exit fails
// on the key; the retry must not run it again.
TEST_F(PciDma, RunsOnceBeforeTheFirstExitAndNotOnTheRetry) {
  Device& bridge = add(1, BRIDGE, 0x0007);
  opt_disable_early_pci_dma = 1;
  MapVariables v;
  const EFI_STATUS status =
      leave_boot_services(fw.image_handle(), v.request(), nullptr, accept_map);
  opt_disable_early_pci_dma = 0;
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_TRUE(fw.boot_services_exited());
  EXPECT_EQ(fw.calls(Service::ExitBootServices), 2u);
  EXPECT_EQ(fw.calls(Service::LocateHandle), 2u);
  EXPECT_EQ(disconnected(), std::vector<EFI_HANDLE>{bridge.handle});
  EXPECT_EQ(bridge.writes, std::vector<uint16_t>{0x0003});
  // The final map stays for the kernel proper.
  map_stays = true;
  ASSERT_EQ(fw.pool_blocks().size(), 1u);
  EXPECT_EQ(fw.pool_blocks()[0].address, v.map);
}

// What fails in here is reported and the exit goes on.
TEST_F(PciDma, ItsFailureDoesNotStopTheExit) {
  Device& bridge = add(1, BRIDGE, 0x0007);
  fw.fail_nth(Service::LocateHandle, 2, EFI_DEVICE_ERROR);
  opt_disable_early_pci_dma = 1;
  MapVariables v;
  const EFI_STATUS status =
      leave_boot_services(fw.image_handle(), v.request(), nullptr, accept_map);
  opt_disable_early_pci_dma = 0;
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_TRUE(fw.boot_services_exited());
  EXPECT_EQ(shown(), locate_failed);
  EXPECT_EQ(bridge.command(), 0x0007);
  map_stays = true;
}

TEST_F(PciDma, LeftAloneWithoutTheOption) {
  Device& bridge = add(1, BRIDGE, 0x0007);
  opt_disable_early_pci_dma = 0;
  MapVariables v;
  EXPECT_EQ(leave_boot_services(fw.image_handle(), v.request(), nullptr, accept_map),
            EFI_SUCCESS);
  EXPECT_EQ(fw.calls(Service::LocateHandle), 0u);
  EXPECT_TRUE(fw.disconnects().empty());
  EXPECT_EQ(bridge.command(), 0x0007);
  map_stays = true;
}

}  // namespace
