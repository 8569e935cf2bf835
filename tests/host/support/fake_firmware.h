// A fake UEFI firmware for the host tests of the stub.
//
// Constructing a FakeFirmware builds a system table with boot services,
// runtime services, a text console (output recorded, input scripted), an
// image handle with a loaded image protocol, a memory space and a protocol
// registry, and points the stub's `system_table` at it. Only one may exist
// at a time; the destructor puts `system_table` back to null.
//
// It keeps books and flags misuse instead of crashing:
// - pool blocks (real host allocations, so ASan sees overruns) and page
//   allocations by memory type; double frees, frees of unknown memory and
//   FreePages with another page count than allocated are problems;
// - events: CloseEvent of an unknown or closed event is a problem, and
//   open_events() tells what a test left open;
// - after a successful ExitBootServices every boot-service call (console
//   included) is a problem and answers EFI_UNSUPPORTED.
// problems() lists them all as text; a clean run leaves it empty.
//
// Any service can be made to fail: fail_nth(service, n, status) makes its
// n-th call (counted from construction, 1-based) return status without
// doing anything; fail_always(service, status) fails every call.
//
// Memory: a region of host memory reserved in the low 4 GiB (a -m32
// process has no other) stands for RAM; a physical address is the host
// address, so the stub's code can write through the addresses it gets.
// AllocatePages hands out pages from it top-down (the highest fitting free
// range), GetMemoryMap describes it (conventional memory minus allocations,
// plus regions a test adds) with a map key that changes with every
// allocation and free. Fresh pages and pool blocks are filled with
// fill_byte, never zero, so code that relies on zeroed memory shows. Pool
// blocks are separate host allocations (ASan guards their ends) and do not
// appear in the memory map.
//
// Time is virtual: Stall and waits advance a 100 ns clock. A timer fires
// when the clock reaches its trigger; a scripted key arrives at its time.
#pragma once
#include <stdint.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "uefi/efi.h"

namespace fake {

enum class Service {
  // Boot services.
  RaiseTPL, RestoreTPL, AllocatePages, FreePages, GetMemoryMap, AllocatePool, FreePool,
  CreateEvent, SetTimer, WaitForEvent, SignalEvent, CloseEvent, CheckEvent,
  InstallProtocolInterface, ReinstallProtocolInterface, UninstallProtocolInterface,
  HandleProtocol, RegisterProtocolNotify, LocateHandle, LocateDevicePath,
  InstallConfigurationTable, LoadImage, StartImage, Exit, UnloadImage, ExitBootServices,
  GetNextMonotonicCount, Stall, SetWatchdogTimer, ConnectController, DisconnectController,
  OpenProtocol, CloseProtocol, OpenProtocolInformation, ProtocolsPerHandle,
  LocateHandleBuffer, LocateProtocol, InstallMultipleProtocolInterfaces,
  UninstallMultipleProtocolInterfaces, CalculateCrc32, CopyMem, SetMem, CreateEventEx,
  // Console protocols (boot-time services too).
  OutputString, ReadKeyStroke,
  // Runtime services.
  GetTime, SetTime, GetWakeupTime, SetWakeupTime, SetVirtualAddressMap, ConvertPointer,
  GetVariable, GetNextVariableName, SetVariable, GetNextHighMonotonicCount, ResetSystem,
  UpdateCapsule, QueryCapsuleCapabilities, QueryVariableInfo,
  Count
};
const char* service_name(Service service);

struct Options {
  uint32_t ram_bytes = 256u << 20;     // size of the simulated RAM, whole pages
  uint32_t descriptor_size = 48;       // GetMemoryMap's descriptor stride (> 40 on purpose)
  bool pool_changes_map_key = true;    // AllocatePool/FreePool also change the map key
  uint8_t fill_byte = 0xaf;            // contents of fresh pages and pool blocks
  bool with_console_in = true;         // false: the system table has no ConIn
  // FreePages may give back part of an allocation, as firmware allows (the
  // kernel placement does so); false: only whole allocations, anything
  // else is a "wrong page count".
  bool partial_page_frees = true;
  // GetMemoryMap lists descriptors from the highest address down instead
  // of up (map order is not address order on every firmware).
  bool map_descending = false;
};

struct PageAllocation {
  uint64_t address;
  uint32_t pages;
  uint32_t type;
};

struct PoolBlock {
  void* address;
  uint32_t size;
  uint32_t type;
};

struct TimerSetting {
  EFI_EVENT event;
  uint32_t type;
  uint64_t trigger_time;  // 100 ns units
};

class FakeFirmware {
 public:
  explicit FakeFirmware(const Options& options = Options());
  ~FakeFirmware();
  FakeFirmware(const FakeFirmware&) = delete;
  FakeFirmware& operator=(const FakeFirmware&) = delete;

  // The instance whose tables system_table points at (null when none).
  static FakeFirmware* current();

  EFI_SYSTEM_TABLE* table() { return &system_; }
  EFI_BOOT_SERVICES* boot() { return &boot_; }
  EFI_RUNTIME_SERVICES* runtime() { return &runtime_; }
  EFI_HANDLE image_handle() const { return image_handle_; }
  // The image's loaded image protocol; tests set LoadOptions and the like.
  EFI_LOADED_IMAGE_PROTOCOL& loaded_image() { return loaded_image_; }
  // Copies units into firmware-owned storage and points LoadOptions at it;
  // the size is in bytes and may cut the units short.
  void set_load_options(const std::u16string& units, uint32_t size_bytes);
  void set_load_options(const std::u16string& units) {
    set_load_options(units, static_cast<uint32_t>(units.size() * 2));
  }

  // ---- failure injection and call counts ----
  void fail_nth(Service service, uint32_t n, EFI_STATUS status);
  void fail_always(Service service, EFI_STATUS status);
  void clear_failures();
  uint32_t calls(Service service) const;
  uint32_t boot_service_calls() const;  // all boot-time calls, console included
  const std::vector<Service>& call_log() const { return call_log_; }

  // ---- problems found ----
  const std::vector<std::string>& problems() const { return problems_; }
  void clear_problems() { problems_.clear(); }

  // ---- console ----
  // Every OutputString call's string, in order.
  const std::vector<std::u16string>& output() const { return output_; }
  std::u16string output_text() const;  // all of it joined
  void clear_output() { output_.clear(); }
  EFI_STATUS output_status = EFI_SUCCESS;  // what OutputString answers
  // A key that arrives after delay_100ns of virtual time from now.
  void queue_key(uint16_t scan_code, char16_t unicode_char, uint64_t delay_100ns = 0);
  EFI_EVENT wait_for_key_event() const;

  // ---- protocols and handles ----
  EFI_HANDLE add_handle();
  // Installs without counting as a service call; an existing interface of
  // the same GUID on that handle is replaced.
  void install_protocol(EFI_HANDLE handle, const EFI_GUID& guid, void* interface);
  void remove_protocol(EFI_HANDLE handle, const EFI_GUID& guid);
  struct Disconnect {
    EFI_HANDLE controller, driver, child;
  };
  const std::vector<Disconnect>& disconnects() const { return disconnects_; }

  // ---- configuration tables ----
  void add_configuration_table(const EFI_GUID& guid, void* table);  // not counted as a call
  void* configuration_table(const EFI_GUID& guid) const;             // null when absent
  uint32_t configuration_table_count() const { return system_.NumberOfTableEntries; }

  // ---- variables ----
  void set_variable(const std::u16string& name, const EFI_GUID& guid, uint32_t attributes,
                    const std::vector<uint8_t>& data);

  // ---- memory ----
  uint64_t ram_base() const { return ram_base_; }
  uint32_t ram_bytes() const { return ram_bytes_; }
  // A region reported in the memory map as it is (not backed, never
  // allocated from), e.g. runtime code or MMIO.
  void add_memory_region(uint32_t type, uint64_t start, uint64_t pages, uint64_t attribute);
  // Pages of RAM the firmware itself holds (reported with that type; the
  // stub may not free them).
  void add_firmware_allocation(uint32_t type, uint64_t start, uint32_t pages);
  std::vector<PageAllocation> page_allocations() const;  // live ones the stub made
  uint64_t pages_of_type(uint32_t type) const;
  std::vector<PoolBlock> pool_blocks() const;  // live ones the stub made
  uint32_t pool_blocks_of_type(uint32_t type) const;
  UINTN map_key() const { return map_key_; }
  // Builds the memory map GetMemoryMap would return now.
  std::vector<EFI_MEMORY_DESCRIPTOR> memory_map() const;

  // ---- events, time, exit ----
  uint32_t open_events() const;  // events the stub created and did not close
  const std::vector<TimerSetting>& timers() const { return timers_; }
  uint64_t now_100ns() const { return now_; }
  uint64_t stalled_microseconds() const { return stalled_us_; }
  bool boot_services_exited() const { return exited_; }
  EFI_HANDLE exit_image_handle() const { return exit_image_handle_; }
  // The descriptors SetVirtualAddressMap received (empty when not called).
  const std::vector<EFI_MEMORY_DESCRIPTOR>& virtual_map() const { return virtual_map_; }

  // ---- internals shared with the service thunks ----
  struct Event;
  struct Handle;
  bool enter(Service service, EFI_STATUS* failure);
  void problem(const std::string& text);
  EFI_STATUS allocate_pages(uint32_t type, uint32_t memory_type, UINTN pages,
                            EFI_PHYSICAL_ADDRESS* memory);
  EFI_STATUS free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  EFI_STATUS get_memory_map(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key,
                            UINTN* descriptor_size, uint32_t* version);
  EFI_STATUS allocate_pool(uint32_t type, UINTN size, void** buffer);
  EFI_STATUS free_pool(void* buffer);
  EFI_STATUS create_event(uint32_t type, EFI_EVENT* event);
  EFI_STATUS set_timer(EFI_EVENT event, uint32_t type, uint64_t trigger);
  EFI_STATUS wait_for_event(UINTN count, EFI_EVENT* events, UINTN* index);
  EFI_STATUS close_event(EFI_EVENT event);
  EFI_STATUS handle_protocol(EFI_HANDLE handle, const EFI_GUID* guid, void** interface);
  EFI_STATUS locate_handle(uint32_t search_type, const EFI_GUID* guid, UINTN* size,
                           EFI_HANDLE* buffer);
  EFI_STATUS locate_handle_buffer(uint32_t search_type, const EFI_GUID* guid, UINTN* count,
                                  EFI_HANDLE** buffer);
  EFI_STATUS locate_device_path(const EFI_GUID* guid, EFI_DEVICE_PATH_PROTOCOL** path,
                                EFI_HANDLE* device);
  EFI_STATUS locate_protocol(const EFI_GUID* guid, void** interface);
  EFI_STATUS install_configuration_table(const EFI_GUID* guid, void* table);
  EFI_STATUS exit_boot_services(EFI_HANDLE image, UINTN key);
  EFI_STATUS stall(UINTN microseconds);
  EFI_STATUS disconnect_controller(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child);
  EFI_STATUS output_string(const char16_t* text);
  EFI_STATUS read_key_stroke(EFI_INPUT_KEY* key);
  EFI_STATUS get_variable(const char16_t* name, const EFI_GUID* guid, uint32_t* attributes,
                          UINTN* size, void* data);
  EFI_STATUS set_virtual_address_map(UINTN size, UINTN descriptor_size, uint32_t version,
                                     EFI_MEMORY_DESCRIPTOR* map);

 private:
  struct Region {
    uint64_t start;
    uint64_t pages;
    uint32_t type;
    uint64_t attribute;
    bool firmware;
  };
  struct Variable {
    std::u16string name;
    EFI_GUID guid;
    uint32_t attributes;
    std::vector<uint8_t> data;
  };
  struct Key {
    EFI_INPUT_KEY key;
    uint64_t arrival;
  };
  struct Failure {
    uint32_t nth;  // 0: every call
    EFI_STATUS status;
  };

  void change_map() { ++map_key_; }
  Handle* find_handle(EFI_HANDLE handle) const;
  bool key_ready() const { return !keys_.empty() && keys_.front().arrival <= now_; }

  Options options_;
  EFI_SYSTEM_TABLE system_{};
  EFI_BOOT_SERVICES boot_{};
  EFI_RUNTIME_SERVICES runtime_{};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out_{};
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL con_in_{};
  EFI_LOADED_IMAGE_PROTOCOL loaded_image_{};
  std::u16string vendor_;
  std::vector<char16_t> load_options_;
  EFI_HANDLE image_handle_ = nullptr;
  EFI_HANDLE device_handle_ = nullptr;

  std::vector<uint32_t> counts_;
  std::multimap<Service, Failure> failures_;
  std::vector<Service> call_log_;
  std::vector<std::string> problems_;
  std::vector<std::u16string> output_;
  std::deque<Key> keys_;

  std::vector<std::unique_ptr<Handle>> handles_;
  std::vector<Disconnect> disconnects_;
  std::vector<EFI_CONFIGURATION_TABLE> config_;
  std::vector<Variable> variables_;

  void* ram_ = nullptr;
  uint32_t ram_reserved_ = 0;
  uint64_t ram_base_ = 0;
  uint32_t ram_bytes_ = 0;
  std::map<uint64_t, Region> allocations_;  // inside RAM, by start
  std::map<uint64_t, uint32_t> freed_pages_;  // start -> pages, for double frees
  std::vector<Region> extra_regions_;
  std::map<void*, PoolBlock> pool_;
  std::map<void*, uint32_t> freed_pool_;
  UINTN map_key_ = 0x100;

  std::vector<std::unique_ptr<Event>> events_;
  std::unique_ptr<Event> wait_for_key_;
  std::vector<TimerSetting> timers_;
  uint64_t now_ = 0;
  uint64_t stalled_us_ = 0;
  bool exited_ = false;
  EFI_HANDLE exit_image_handle_ = nullptr;
  bool virtual_map_set_ = false;
  std::vector<EFI_MEMORY_DESCRIPTOR> virtual_map_;
};

// Readable form of UTF-16 for test messages: ASCII as is, CR and LF as
// \r and \n, other units as \u{xxxx}.
std::string printable(const std::u16string& units);

// The firmware console's lines as shown, prefix and message joined, without
// CR LF; text after the last CR LF is a line of its own.
std::vector<std::string> shown_lines(const FakeFirmware& fw);

}  // namespace fake
