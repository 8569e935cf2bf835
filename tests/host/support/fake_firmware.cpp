// The fake firmware's services. The tables hold plain function pointers, so
// each service is a thunk that finds the one live instance, lets enter()
// count the call, flag it after ExitBootServices and apply a scripted
// failure, and then does the work on the instance.
#include "tests/host/support/fake_firmware.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <type_traits>

namespace fake {
namespace {

// Set as the last step of the constructor and cleared by the destructor. Each thunk reaches its
// instance through it, because the service tables leave no room for an extra argument.
FakeFirmware* live = nullptr;

constexpr uint64_t page_bytes = EFI_PAGE_SIZE;
// Given to free RAM and to allocated blocks alike in the memory map. Regions from
// add_memory_region() bring their own attribute instead.
constexpr uint64_t ram_attribute = EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB;
constexpr uintptr_t preferred_ram_base = 0x40000000;  // where RAM starts on the usual board
constexpr uintptr_t ram_alignment = 2u << 20;

// Indexed by the numeric value of Service, so the order must follow the enum. The assertion below
// catches a missing or extra name but not two names that are swapped.
const char* const service_names[] = {
    "RaiseTPL", "RestoreTPL", "AllocatePages", "FreePages", "GetMemoryMap", "AllocatePool",
    "FreePool", "CreateEvent", "SetTimer", "WaitForEvent", "SignalEvent", "CloseEvent",
    "CheckEvent", "InstallProtocolInterface", "ReinstallProtocolInterface",
    "UninstallProtocolInterface", "HandleProtocol", "RegisterProtocolNotify", "LocateHandle",
    "LocateDevicePath", "InstallConfigurationTable", "LoadImage", "StartImage", "Exit",
    "UnloadImage", "ExitBootServices", "GetNextMonotonicCount", "Stall", "SetWatchdogTimer",
    "ConnectController", "DisconnectController", "OpenProtocol", "CloseProtocol",
    "OpenProtocolInformation", "ProtocolsPerHandle", "LocateHandleBuffer", "LocateProtocol",
    "InstallMultipleProtocolInterfaces", "UninstallMultipleProtocolInterfaces",
    "CalculateCrc32", "CopyMem", "SetMem", "CreateEventEx", "OutputString", "ReadKeyStroke",
    "GetTime", "SetTime", "GetWakeupTime", "SetWakeupTime", "SetVirtualAddressMap",
    "ConvertPointer", "GetVariable", "GetNextVariableName", "SetVariable",
    "GetNextHighMonotonicCount", "ResetSystem", "UpdateCapsule", "QueryCapsuleCapabilities",
    "QueryVariableInfo"};
static_assert(sizeof(service_names) / sizeof(service_names[0]) ==
              static_cast<size_t>(Service::Count));

// Depends on the order of the enum: whatever stands before GetTime, the console's OutputString and
// ReadKeyStroke included, is refused by enter() once boot services have ended. A new service must
// go on the right side of GetTime.
bool is_boot_time(Service service) { return service < Service::GetTime; }

// The types a caller may ask for, checked for both pages and pool. Below the OEM range a type must
// be under EfiMaxMemoryType, and EfiConventionalMemory is refused because in the map it means free
// memory: a block of that type could not be told from a gap.
bool valid_memory_type(uint32_t type) {
  if (type >= 0x70000000u) return true;  // OEM and OS loader ranges
  return type < EfiMaxMemoryType && type != EfiConventionalMemory &&
         type != EfiPersistentMemory && type != EfiUnacceptedMemoryType;
}

// A service called through a kept pointer while no instance is alive ends in an exception here,
// not in a null dereference.
FakeFirmware& fw() {
  if (live == nullptr) throw std::logic_error("firmware service called with no FakeFirmware alive");
  return *live;
}

// Needs a non-null, NUL-terminated string, so callers check for null first. The NUL itself is not
// copied.
std::u16string units_until_nul(const char16_t* text) {
  std::u16string result;
  while (*text != 0) result.push_back(*text++);
  return result;
}

// The longest result is "0x", 16 digits and the NUL, 19 bytes in all, which fits the buffer.
std::string hex(uint64_t value) {
  char text[24];
  snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// ---- thunks ----------------------------------------------------------------

#define ENTER(service)                                  \
  EFI_STATUS failure_;                                  \
  if (!fw().enter(Service::service, &failure_)) return failure_

// Stands in for a service the fake does not carry out. The call still passes through enter(), so
// it is counted and logged. A scripted failure keeps it from being noted as a problem, but the
// caller gets EFI_UNSUPPORTED either way, not the scripted status.
template <Service S, typename R, typename... A>
R unexpected(A...) {
  EFI_STATUS failure;
  if (fw().enter(S, &failure)) fw().problem(std::string("unexpected call of ") + service_name(S));
  if constexpr (!std::is_void_v<R>) return static_cast<R>(EFI_UNSUPPORTED);
}

// Takes a table field just for its type: R and A are deduced from the pointer, so the thunk that
// comes back has the very signature of the field it is assigned to. The pointer is never called.
template <Service S, typename R, typename... A>
constexpr auto unexpected_for(R (*)(A...)) {
  return &unexpected<S, R, A...>;
}

// No priority level is kept, so the previous level is reported as TPL_APPLICATION each time. There
// is no status to return, so the result of enter() is dropped and a scripted failure has no effect
// beyond the count.
EFI_TPL raise_tpl(EFI_TPL) {
  EFI_STATUS failure;
  fw().enter(Service::RaiseTPL, &failure);
  return TPL_APPLICATION;
}
void restore_tpl(EFI_TPL) {
  EFI_STATUS failure;
  fw().enter(Service::RestoreTPL, &failure);
}
EFI_STATUS allocate_pages(uint32_t type, uint32_t memory_type, UINTN pages,
                          EFI_PHYSICAL_ADDRESS* memory) {
  ENTER(AllocatePages);
  return fw().allocate_pages(type, memory_type, pages, memory);
}
EFI_STATUS free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  ENTER(FreePages);
  return fw().free_pages(memory, pages);
}
EFI_STATUS get_memory_map(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key,
                          UINTN* descriptor_size, uint32_t* version) {
  ENTER(GetMemoryMap);
  return fw().get_memory_map(size, map, key, descriptor_size, version);
}
EFI_STATUS allocate_pool(uint32_t type, UINTN size, void** buffer) {
  ENTER(AllocatePool);
  return fw().allocate_pool(type, size, buffer);
}
EFI_STATUS free_pool(void* buffer) {
  ENTER(FreePool);
  return fw().free_pool(buffer);
}
// The priority, the notify function and its context stop here. The function is checked for null
// but not stored, so the fake never calls it; an event shows that it fired through WaitForEvent
// alone.
EFI_STATUS create_event(uint32_t type, EFI_TPL, EFI_EVENT_NOTIFY function, void*,
                        EFI_EVENT* event) {
  ENTER(CreateEvent);
  if ((type & (EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT)) != 0 && function == nullptr)
    return EFI_INVALID_PARAMETER;
  return fw().create_event(type, event);
}
EFI_STATUS set_timer(EFI_EVENT event, uint32_t type, uint64_t trigger) {
  ENTER(SetTimer);
  return fw().set_timer(event, type, trigger);
}
EFI_STATUS wait_for_event(UINTN count, EFI_EVENT* events, UINTN* index) {
  ENTER(WaitForEvent);
  return fw().wait_for_event(count, events, index);
}
EFI_STATUS close_event(EFI_EVENT event) {
  ENTER(CloseEvent);
  return fw().close_event(event);
}
EFI_STATUS handle_protocol(EFI_HANDLE handle, const EFI_GUID* guid, void** interface) {
  ENTER(HandleProtocol);
  return fw().handle_protocol(handle, guid, interface);
}
// Answers like HandleProtocol, although it is counted as OpenProtocol. Agent, controller and
// attributes are ignored and no open is recorded, which is why close_protocol() has nothing to
// undo.
EFI_STATUS open_protocol(EFI_HANDLE handle, const EFI_GUID* guid, void** interface, EFI_HANDLE,
                         EFI_HANDLE, uint32_t) {
  ENTER(OpenProtocol);
  return fw().handle_protocol(handle, guid, interface);
}
EFI_STATUS close_protocol(EFI_HANDLE, const EFI_GUID*, EFI_HANDLE, EFI_HANDLE) {
  ENTER(CloseProtocol);
  return EFI_SUCCESS;
}
EFI_STATUS locate_handle(uint32_t search_type, const EFI_GUID* guid, void*, UINTN* size,
                         EFI_HANDLE* buffer) {
  ENTER(LocateHandle);
  return fw().locate_handle(search_type, guid, size, buffer);
}
EFI_STATUS locate_handle_buffer(uint32_t search_type, const EFI_GUID* guid, void*, UINTN* count,
                                EFI_HANDLE** buffer) {
  ENTER(LocateHandleBuffer);
  return fw().locate_handle_buffer(search_type, guid, count, buffer);
}
EFI_STATUS locate_device_path(const EFI_GUID* guid, EFI_DEVICE_PATH_PROTOCOL** path,
                              EFI_HANDLE* device) {
  ENTER(LocateDevicePath);
  return fw().locate_device_path(guid, path, device);
}
EFI_STATUS locate_protocol(const EFI_GUID* guid, void*, void** interface) {
  ENTER(LocateProtocol);
  return fw().locate_protocol(guid, interface);
}
EFI_STATUS install_configuration_table(const EFI_GUID* guid, void* table) {
  ENTER(InstallConfigurationTable);
  return fw().install_configuration_table(guid, table);
}
EFI_STATUS exit_boot_services(EFI_HANDLE image, UINTN key) {
  ENTER(ExitBootServices);
  return fw().exit_boot_services(image, key);
}
EFI_STATUS stall(UINTN microseconds) {
  ENTER(Stall);
  return fw().stall(microseconds);
}
// Accepted and counted, but no watchdog runs: fake time may pass the timeout without any effect.
EFI_STATUS set_watchdog_timer(UINTN, uint64_t, UINTN, char16_t*) {
  ENTER(SetWatchdogTimer);
  return EFI_SUCCESS;
}
EFI_STATUS disconnect_controller(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child) {
  ENTER(DisconnectController);
  return fw().disconnect_controller(controller, driver, child);
}
// A C-style variadic function does not match the parameter pack in unexpected_for(), so this
// service and the next have thunks of their own. They bypass enter(): the call shows up as a
// problem but not in the counts or the call log, and no failure can be scripted for it.
EFI_STATUS install_multiple(EFI_HANDLE*, ...) {
  fw().problem("unexpected call of InstallMultipleProtocolInterfaces");
  return EFI_UNSUPPORTED;
}
EFI_STATUS uninstall_multiple(EFI_HANDLE, ...) {
  fw().problem("unexpected call of UninstallMultipleProtocolInterfaces");
  return EFI_UNSUPPORTED;
}
// With no status to return, a scripted failure shows as a copy that did not happen. memmove is
// used because UEFI lets the two ranges of CopyMem overlap.
void copy_mem(void* destination, const void* source, UINTN length) {
  EFI_STATUS failure;
  if (fw().enter(Service::CopyMem, &failure)) memmove(destination, source, length);
}
void set_mem(void* buffer, UINTN size, uint8_t value) {
  EFI_STATUS failure;
  if (fw().enter(Service::SetMem, &failure)) memset(buffer, value, size);
}
EFI_STATUS output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, const char16_t* text) {
  ENTER(OutputString);
  return fw().output_string(text);
}
EFI_STATUS read_key_stroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL*, EFI_INPUT_KEY* key) {
  ENTER(ReadKeyStroke);
  return fw().read_key_stroke(key);
}
// Bypasses enter(), so it is not counted, and it leaves the queued keys in place.
EFI_STATUS con_in_reset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL*, BOOLEAN) { return EFI_SUCCESS; }
EFI_STATUS get_variable(const char16_t* name, const EFI_GUID* guid, uint32_t* attributes,
                        UINTN* size, void* data) {
  ENTER(GetVariable);
  return fw().get_variable(name, guid, attributes, size, data);
}
EFI_STATUS set_virtual_address_map(UINTN size, UINTN descriptor_size, uint32_t version,
                                   EFI_MEMORY_DESCRIPTOR* map) {
  ENTER(SetVirtualAddressMap);
  return fw().set_virtual_address_map(size, descriptor_size, version, map);
}
// Returns to the caller, which the real service does not do. The result of enter() is ignored, so
// the reset is noted as a problem even when a failure is scripted for it.
void reset_system(uint32_t, EFI_STATUS, UINTN, void*) {
  EFI_STATUS failure;
  fw().enter(Service::ResetSystem, &failure);
  fw().problem("ResetSystem called");
}

#undef ENTER

}  // namespace

// ---- records ----------------------------------------------------------------

struct FakeFirmware::Event {
  uint32_t type = 0;
  bool firmware = false;  // owned by the fake (the key event)
  // A closed event stays in events_ with this mark. Its address is therefore not reused, and a
  // second close or a late use can be told from an unknown event.
  bool closed = false;
  // Set by SetTimer unless it cancels; cleared when a one-shot timer fires or the event is closed.
  // WaitForEvent passes over a timer that is not armed.
  bool armed = false;
  uint32_t timer_type = TimerCancel;
  // The trigger of the last SetTimer, in units of 100 ns. It is stored for one-shot timers too but
  // has an effect on periodic ones alone.
  uint64_t period = 0;
  // A point on the fake clock now_, not a delay.
  uint64_t due = 0;
};

// install_protocol() keeps a GUID at most once per handle, so the first match is the sole one.
// find() gives null both for a missing protocol and for one installed with a null interface;
// handle_protocol() needs to tell these apart and walks the list itself.
struct FakeFirmware::Handle {
  std::vector<std::pair<EFI_GUID, void*>> protocols;
  void* find(const EFI_GUID& guid) const {
    for (const auto& entry : protocols)
      if (efi_guid_equal(entry.first, guid)) return entry.second;
    return nullptr;
  }
};

const char* service_name(Service service) {
  return service_names[static_cast<size_t>(service)];
}

std::string printable(const std::u16string& units) {
  std::string text;
  for (char16_t unit : units) {
    if (unit == u'\r') {
      text += "\\r";
    } else if (unit == u'\n') {
      text += "\\n";
    } else if (unit >= 0x20 && unit < 0x7f) {
      text += static_cast<char>(unit);
    } else {
      char buffer[16];
      snprintf(buffer, sizeof buffer, "\\u{%04x}", static_cast<unsigned>(unit));
      text += buffer;
    }
  }
  return text;
}

// Joins the output of all calls before splitting it, so a line written in several pieces comes
// back whole.
std::vector<std::string> shown_lines(const FakeFirmware& fw) {
  std::string all;
  for (const auto& s : fw.output()) all += printable(s);
  std::vector<std::string> lines;
  size_t start = 0;
  // Searches the escaped text, where a line end is four characters long, hence the step of 4. For
  // "ab", line end, "cd" it finds p = 2, takes two characters and goes on at 6. Two line ends in a
  // row give an empty line.
  for (size_t p; (p = all.find("\\r\\n", start)) != std::string::npos; start = p + 4)
    lines.push_back(all.substr(start, p - start));
  // Text after the last line end counts as a line; output that ends with a line end adds no empty
  // one.
  if (start < all.size()) lines.push_back(all.substr(start));
  return lines;
}

// ---- life cycle -------------------------------------------------------------

FakeFirmware::FakeFirmware(const Options& options)
    : options_(options), counts_(static_cast<size_t>(Service::Count), 0) {
  // Checked before anything is acquired. The destructor does not run for an object whose
  // constructor throws, so the first instance stays live and usable.
  if (live != nullptr) throw std::logic_error("only one FakeFirmware may exist at a time");
  // RAM must be whole pages, because free space is reported as a page count and a remainder would
  // be lost. The descriptor size must hold the structure, because get_memory_map() copies a full
  // one into each step of that size.
  if (options_.ram_bytes == 0 || options_.ram_bytes % page_bytes != 0 ||
      options_.descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR))
    throw std::invalid_argument("bad FakeFirmware options");

  // RAM: at the usual board address when that is free, else wherever the
  // host puts it, 2 MiB-aligned either way.
  ram_bytes_ = options_.ram_bytes;
  // MAP_FIXED_NOREPLACE makes the call fail when something already lies in the range, where
  // MAP_FIXED would silently replace it. MAP_NORESERVE lets a large RAM be mapped without swap
  // space set aside for it.
  void* at = mmap(reinterpret_cast<void*>(preferred_ram_base), ram_bytes_, PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  // A kernel that does not know MAP_FIXED_NOREPLACE treats the address as a hint and may succeed
  // elsewhere, so the address is compared as well.
  if (at != MAP_FAILED && reinterpret_cast<uintptr_t>(at) == preferred_ram_base) {
    ram_ = at;
    ram_reserved_ = ram_bytes_;
    ram_base_ = preferred_ram_base;
  } else {
    if (at != MAP_FAILED) munmap(at, ram_bytes_);
    // The extra 2 MiB leave room to move the base up to a boundary and still have ram_bytes_
    // behind it.
    ram_reserved_ = ram_bytes_ + ram_alignment;
    at = mmap(nullptr, ram_reserved_, PROT_READ | PROT_WRITE,
              MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (at == MAP_FAILED) throw std::runtime_error("cannot reserve the fake RAM");
    ram_ = at;
    // Rounds up with a mask, which needs ram_alignment to be a power of two: a mapping at
    // 0x7f0000123000 gives the base 0x7f0000200000. ram_ keeps the unrounded start because munmap
    // needs it.
    ram_base_ = (reinterpret_cast<uintptr_t>(at) + ram_alignment - 1) & ~(ram_alignment - 1);
  }

  // Kept outside events_, so open_events() does not count it and SetTimer rejects it. WaitForEvent
  // and CloseEvent recognise it by its address.
  wait_for_key_ = std::make_unique<Event>();
  wait_for_key_->type = EVT_NOTIFY_WAIT;
  wait_for_key_->firmware = true;

  boot_.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  boot_.Hdr.Revision = 0x00020046;
  boot_.Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  boot_.RaiseTPL = raise_tpl;
  boot_.RestoreTPL = restore_tpl;
  // The fake:: prefix selects the free function. Inside the constructor the bare name would find
  // the member function of the same name, which cannot be stored as a plain function pointer.
  boot_.AllocatePages = fake::allocate_pages;
  boot_.FreePages = fake::free_pages;
  boot_.GetMemoryMap = fake::get_memory_map;
  boot_.AllocatePool = fake::allocate_pool;
  boot_.FreePool = fake::free_pool;
  boot_.CreateEvent = fake::create_event;
  boot_.SetTimer = fake::set_timer;
  boot_.WaitForEvent = fake::wait_for_event;
  // A service without an implementation still gets a thunk, so that calling it leaves a named
  // problem and returns an error instead of jumping through an unset pointer.
  boot_.SignalEvent = unexpected_for<Service::SignalEvent>(boot_.SignalEvent);
  boot_.CloseEvent = fake::close_event;
  boot_.CheckEvent = unexpected_for<Service::CheckEvent>(boot_.CheckEvent);
  boot_.InstallProtocolInterface =
      unexpected_for<Service::InstallProtocolInterface>(boot_.InstallProtocolInterface);
  boot_.ReinstallProtocolInterface =
      unexpected_for<Service::ReinstallProtocolInterface>(boot_.ReinstallProtocolInterface);
  boot_.UninstallProtocolInterface =
      unexpected_for<Service::UninstallProtocolInterface>(boot_.UninstallProtocolInterface);
  boot_.HandleProtocol = fake::handle_protocol;
  boot_.RegisterProtocolNotify =
      unexpected_for<Service::RegisterProtocolNotify>(boot_.RegisterProtocolNotify);
  boot_.LocateHandle = fake::locate_handle;
  boot_.LocateDevicePath = fake::locate_device_path;
  boot_.InstallConfigurationTable = fake::install_configuration_table;
  boot_.LoadImage = unexpected_for<Service::LoadImage>(boot_.LoadImage);
  boot_.StartImage = unexpected_for<Service::StartImage>(boot_.StartImage);
  boot_.Exit = unexpected_for<Service::Exit>(boot_.Exit);
  boot_.UnloadImage = unexpected_for<Service::UnloadImage>(boot_.UnloadImage);
  boot_.ExitBootServices = fake::exit_boot_services;
  boot_.GetNextMonotonicCount =
      unexpected_for<Service::GetNextMonotonicCount>(boot_.GetNextMonotonicCount);
  boot_.Stall = fake::stall;
  boot_.SetWatchdogTimer = set_watchdog_timer;
  boot_.ConnectController = unexpected_for<Service::ConnectController>(boot_.ConnectController);
  boot_.DisconnectController = fake::disconnect_controller;
  boot_.OpenProtocol = open_protocol;
  boot_.CloseProtocol = close_protocol;
  boot_.OpenProtocolInformation =
      unexpected_for<Service::OpenProtocolInformation>(boot_.OpenProtocolInformation);
  boot_.ProtocolsPerHandle = unexpected_for<Service::ProtocolsPerHandle>(boot_.ProtocolsPerHandle);
  boot_.LocateHandleBuffer = fake::locate_handle_buffer;
  boot_.LocateProtocol = fake::locate_protocol;
  boot_.InstallMultipleProtocolInterfaces = install_multiple;
  boot_.UninstallMultipleProtocolInterfaces = uninstall_multiple;
  boot_.CalculateCrc32 = unexpected_for<Service::CalculateCrc32>(boot_.CalculateCrc32);
  boot_.CopyMem = copy_mem;
  boot_.SetMem = set_mem;
  boot_.CreateEventEx = unexpected_for<Service::CreateEventEx>(boot_.CreateEventEx);

  runtime_.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  runtime_.Hdr.Revision = 0x00020046;
  runtime_.Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);
  runtime_.GetTime = unexpected_for<Service::GetTime>(runtime_.GetTime);
  runtime_.SetTime = unexpected_for<Service::SetTime>(runtime_.SetTime);
  runtime_.GetWakeupTime = unexpected_for<Service::GetWakeupTime>(runtime_.GetWakeupTime);
  runtime_.SetWakeupTime = unexpected_for<Service::SetWakeupTime>(runtime_.SetWakeupTime);
  runtime_.SetVirtualAddressMap = fake::set_virtual_address_map;
  runtime_.ConvertPointer = unexpected_for<Service::ConvertPointer>(runtime_.ConvertPointer);
  runtime_.GetVariable = fake::get_variable;
  runtime_.GetNextVariableName =
      unexpected_for<Service::GetNextVariableName>(runtime_.GetNextVariableName);
  runtime_.SetVariable = unexpected_for<Service::SetVariable>(runtime_.SetVariable);
  runtime_.GetNextHighMonotonicCount =
      unexpected_for<Service::GetNextHighMonotonicCount>(runtime_.GetNextHighMonotonicCount);
  runtime_.ResetSystem = reset_system;
  runtime_.UpdateCapsule = unexpected_for<Service::UpdateCapsule>(runtime_.UpdateCapsule);
  runtime_.QueryCapsuleCapabilities =
      unexpected_for<Service::QueryCapsuleCapabilities>(runtime_.QueryCapsuleCapabilities);
  runtime_.QueryVariableInfo =
      unexpected_for<Service::QueryVariableInfo>(runtime_.QueryVariableInfo);

  con_out_.OutputString = fake::output_string;
  con_in_.Reset = con_in_reset;
  con_in_.ReadKeyStroke = fake::read_key_stroke;
  con_in_.WaitForKey = wait_for_key_.get();

  vendor_ = u"Fake firmware";
  system_.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  system_.Hdr.Revision = 0x00020046;
  system_.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  // The table points into vendor_, so that string must not change while the table is in use.
  system_.FirmwareVendor = vendor_.data();
  system_.FirmwareRevision = 0x10000;
  // The console and device handles start without protocols. A search for AllHandles finds them
  // from the start, a search by protocol not until a test installs one.
  system_.ConsoleInHandle = add_handle();
  system_.ConIn = options_.with_console_in ? &con_in_ : nullptr;
  system_.ConsoleOutHandle = add_handle();
  system_.ConOut = &con_out_;
  system_.StandardErrorHandle = system_.ConsoleOutHandle;
  system_.StdErr = &con_out_;
  system_.RuntimeServices = &runtime_;
  system_.BootServices = &boot_;
  system_.NumberOfTableEntries = 0;
  system_.ConfigurationTable = nullptr;

  device_handle_ = add_handle();
  image_handle_ = add_handle();
  loaded_image_.Revision = 0x1000;
  loaded_image_.SystemTable = &system_;
  loaded_image_.DeviceHandle = device_handle_;
  loaded_image_.ImageCodeType = EfiLoaderCode;
  loaded_image_.ImageDataType = EfiLoaderData;
  install_protocol(image_handle_, EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded_image_);

  // Published last: had any step above thrown, live and the global system_table would still hold
  // their old values rather than point into a half-built object.
  live = this;
  ::system_table = &system_;
}

FakeFirmware::~FakeFirmware() {
  // Blocks the tested code did not free are real heap memory and are released here. A test that
  // cares about such leaks must look at pool_blocks() before this point.
  for (auto& block : pool_) free(block.first);
  // Unmaps from the start and length of the mapping, not from ram_base_ and ram_bytes_, which may
  // cover just a part of it.
  if (ram_ != nullptr) munmap(ram_, ram_reserved_);
  // Cleared only if it still points at this instance's table, so a pointer that a test has put
  // there itself survives.
  if (::system_table == &system_) ::system_table = nullptr;
  live = nullptr;
}

FakeFirmware* FakeFirmware::current() { return live; }

// The size is taken as given and not derived from the text, so a test can report one that is too
// short, too long or odd. Empty text gives a null pointer whatever the size says.
void FakeFirmware::set_load_options(const std::u16string& units, uint32_t size_bytes) {
  load_options_.assign(units.begin(), units.end());
  loaded_image_.LoadOptions = load_options_.empty() ? nullptr : load_options_.data();
  loaded_image_.LoadOptionsSize = size_bytes;
}

// ---- calls, failures, problems ---------------------------------------------

bool FakeFirmware::enter(Service service, EFI_STATUS* failure) {
  // Counted and logged before any check, so refused and failed calls are included and the first
  // call is number 1.
  ++counts_[static_cast<size_t>(service)];
  call_log_.push_back(service);
  // Comes before the scripted failures: after the exit a boot-time call is noted as a problem and
  // refused, whatever has been scripted for it.
  if (exited_ && is_boot_time(service)) {
    problem(std::string(service_name(service)) + " called after ExitBootServices");
    *failure = EFI_UNSUPPORTED;
    return false;
  }
  const uint32_t nth = counts_[static_cast<size_t>(service)];
  // An entry with nth 0 matches each call, another one just its own call. fail_nth(AllocatePages,
  // 2, ...) lets the first call through, fails the second and lets the third through. Entries are
  // not used up, and where several match the first one found decides.
  auto range = failures_.equal_range(service);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second.nth == 0 || it->second.nth == nth) {
      *failure = it->second.status;
      return false;
    }
  }
  return true;
}

void FakeFirmware::problem(const std::string& text) { problems_.push_back(text); }

void FakeFirmware::fail_nth(Service service, uint32_t n, EFI_STATUS status) {
  // 0 is the mark fail_always() uses in the same field, so it is refused here rather than quietly
  // failing each call.
  if (n == 0) throw std::invalid_argument("calls are counted from 1");
  failures_.emplace(service, Failure{n, status});
}

void FakeFirmware::fail_always(Service service, EFI_STATUS status) {
  failures_.emplace(service, Failure{0, status});
}

// The call counts go on. A fail_nth() scripted afterwards still counts from the creation of the
// instance, not from here.
void FakeFirmware::clear_failures() { failures_.clear(); }

uint32_t FakeFirmware::calls(Service service) const {
  return counts_[static_cast<size_t>(service)];
}

// Sums the same part of the enum that is_boot_time() accepts, so console calls are included.
uint32_t FakeFirmware::boot_service_calls() const {
  uint32_t total = 0;
  for (size_t i = 0; i < static_cast<size_t>(Service::GetTime); ++i) total += counts_[i];
  return total;
}

// ---- console ----------------------------------------------------------------

std::u16string FakeFirmware::output_text() const {
  std::u16string text;
  for (const auto& piece : output_) text += piece;
  return text;
}

// The delay runs from the present fake time: 10,000,000 makes the key arrive one second from now.
// WaitForEvent looks at the front of the queue alone, so keys should be queued in order of
// arrival; an early key behind a late one has to wait for it.
void FakeFirmware::queue_key(uint16_t scan_code, char16_t unicode_char, uint64_t delay_100ns) {
  keys_.push_back(Key{{scan_code, unicode_char}, now_ + delay_100ns});
}

EFI_EVENT FakeFirmware::wait_for_key_event() const { return wait_for_key_.get(); }

EFI_STATUS FakeFirmware::output_string(const char16_t* text) {
  if (text == nullptr) {
    problem("OutputString(null)");
    return EFI_INVALID_PARAMETER;
  }
  // The text is recorded even when output_status is an error, so a test can make the console fail
  // and still see what was written. A failure scripted for OutputString stops the call earlier and
  // records nothing.
  output_.push_back(units_until_nul(text));
  return output_status;
}

EFI_STATUS FakeFirmware::read_key_stroke(EFI_INPUT_KEY* key) {
  if (key == nullptr) return EFI_INVALID_PARAMETER;
  if (!key_ready()) return EFI_NOT_READY;
  *key = keys_.front().key;
  keys_.pop_front();
  return EFI_SUCCESS;
}

// ---- handles and protocols -------------------------------------------------

EFI_HANDLE FakeFirmware::add_handle() {
  // The handle given out is the address of the record. Each record has its own heap block so that
  // this address stays valid when the vector grows.
  handles_.push_back(std::make_unique<Handle>());
  return handles_.back().get();
}

// Compares addresses without following the caller's pointer, so a made-up handle gives null and is
// never dereferenced.
FakeFirmware::Handle* FakeFirmware::find_handle(EFI_HANDLE handle) const {
  for (const auto& h : handles_)
    if (h.get() == handle) return h.get();
  return nullptr;
}

void FakeFirmware::install_protocol(EFI_HANDLE handle, const EFI_GUID& guid, void* interface) {
  Handle* h = find_handle(handle);
  if (h == nullptr) throw std::invalid_argument("install_protocol on an unknown handle");
  // Installing the same GUID again replaces the interface. This keeps one entry per GUID on a
  // handle, which the lookups count on.
  for (auto& entry : h->protocols) {
    if (efi_guid_equal(entry.first, guid)) {
      entry.second = interface;
      return;
    }
  }
  h->protocols.emplace_back(guid, interface);
}

void FakeFirmware::remove_protocol(EFI_HANDLE handle, const EFI_GUID& guid) {
  Handle* h = find_handle(handle);
  // An unknown handle is ignored here, while install_protocol() throws for one.
  if (h == nullptr) return;
  auto& list = h->protocols;
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const auto& entry) { return efi_guid_equal(entry.first, guid); }),
             list.end());
}

EFI_STATUS FakeFirmware::handle_protocol(EFI_HANDLE handle, const EFI_GUID* guid,
                                         void** interface) {
  if (guid == nullptr || interface == nullptr) return EFI_INVALID_PARAMETER;
  Handle* h = find_handle(handle);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  // A protocol installed with a null interface is found and succeeds with a null pointer. On a
  // miss the caller's pointer is set to null too, so the status must tell the two apart.
  for (const auto& entry : h->protocols) {
    if (efi_guid_equal(entry.first, *guid)) {
      *interface = entry.second;
      return EFI_SUCCESS;
    }
  }
  *interface = nullptr;
  return EFI_UNSUPPORTED;
}

// With several matches the handle created first wins. A miss clears the caller's pointer as well
// as returning an error.
EFI_STATUS FakeFirmware::locate_protocol(const EFI_GUID* guid, void** interface) {
  if (guid == nullptr || interface == nullptr) return EFI_INVALID_PARAMETER;
  for (const auto& h : handles_) {
    for (const auto& entry : h->protocols) {
      if (efi_guid_equal(entry.first, *guid)) {
        *interface = entry.second;
        return EFI_SUCCESS;
      }
    }
  }
  *interface = nullptr;
  return EFI_NOT_FOUND;
}

EFI_STATUS FakeFirmware::locate_handle(uint32_t search_type, const EFI_GUID* guid, UINTN* size,
                                       EFI_HANDLE* buffer) {
  // Size 0 with a null buffer is the normal first call, which asks for the size.
  if (size == nullptr || (*size > 0 && buffer == nullptr)) return EFI_INVALID_PARAMETER;
  if (search_type != AllHandles && search_type != ByProtocol) return EFI_INVALID_PARAMETER;
  // The GUID is needed for ByProtocol alone: the search below accepts a handle for AllHandles
  // before it would look at the GUID.
  if (search_type == ByProtocol && guid == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HANDLE> found;
  for (const auto& h : handles_)
    if (search_type == AllHandles ||
        std::any_of(h->protocols.begin(), h->protocols.end(),
                    [&](const auto& e) { return efi_guid_equal(e.first, *guid); }))
      found.push_back(h.get());
  if (found.empty()) return EFI_NOT_FOUND;
  const UINTN needed = static_cast<UINTN>(found.size() * sizeof(EFI_HANDLE));
  // Reports the bytes needed and copies nothing. With three matches and 8-byte handles, a first
  // call with size 0 gets 24 back, and a second call with that size succeeds.
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  memcpy(buffer, found.data(), needed);
  *size = needed;
  return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::locate_handle_buffer(uint32_t search_type, const EFI_GUID* guid,
                                              UINTN* count, EFI_HANDLE** buffer) {
  if (count == nullptr || buffer == nullptr) return EFI_INVALID_PARAMETER;
  UINTN size = 0;
  EFI_STATUS status = locate_handle(search_type, guid, &size, nullptr);
  // With size 0 any match at all gives EFI_BUFFER_TOO_SMALL, so a different status is the final
  // answer, such as EFI_NOT_FOUND.
  if (status != EFI_BUFFER_TOO_SMALL) return status;
  void* block = nullptr;
  // Calls the member, not the service: the block is tracked in pool_ and the caller must return it
  // with FreePool, but AllocatePool is not counted and a failure scripted for it does not strike
  // here.
  status = allocate_pool(EfiBootServicesData, size, &block);
  if (efi_error(status)) return status;
  locate_handle(search_type, guid, &size, static_cast<EFI_HANDLE*>(block));
  *buffer = static_cast<EFI_HANDLE*>(block);
  *count = size / sizeof(EFI_HANDLE);
  return EFI_SUCCESS;
}

namespace {

// Byte length of a device path up to (not including) its end node; -1 when
// a node is malformed.
int64_t device_path_bytes(const EFI_DEVICE_PATH_PROTOCOL* path) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(path);
  int64_t total = 0;
  // The limit ends the walk over a path that has no end node within 4096 nodes.
  for (int nodes = 0; nodes < 4096; ++nodes) {
    // The length is little-endian in bytes 2 and 3 and includes the node's 4-byte header. A length
    // below 4 cannot be valid, and 0 would keep the walk on the same node.
    const uint32_t length = p[2] | (p[3] << 8);
    if (length < 4) return -1;
    if (p[0] == EFI_DEVICE_PATH_TYPE_END && p[1] == EFI_DEVICE_PATH_SUBTYPE_END_ENTIRE)
      return total;
    total += length;
    p += length;
  }
  return -1;
}

}  // namespace

EFI_STATUS FakeFirmware::locate_device_path(const EFI_GUID* guid,
                                            EFI_DEVICE_PATH_PROTOCOL** path,
                                            EFI_HANDLE* device) {
  if (guid == nullptr || path == nullptr || *path == nullptr || device == nullptr)
    return EFI_INVALID_PARAMETER;
  const int64_t wanted = device_path_bytes(*path);
  if (wanted < 0) {
    problem("LocateDevicePath with a malformed device path");
    return EFI_INVALID_PARAMETER;
  }
  // Looks for the handle whose own path is the longest prefix of the wanted one, then moves the
  // caller's path past that prefix. For a path of 30 bytes and candidates of 12 and 24 the second
  // wins, and 6 bytes remain before the end node. After an exact match the path points at its end
  // node.
  Handle* best = nullptr;
  // Starts below 0 so that a device path consisting of its end node alone, 0 bytes long, can still
  // match when nothing longer does.
  int64_t best_bytes = -1;
  for (const auto& h : handles_) {
    auto* own = static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(h->find(EFI_DEVICE_PATH_PROTOCOL_GUID));
    if (own == nullptr || h->find(*guid) == nullptr) continue;
    const int64_t bytes = device_path_bytes(own);
    // Drops malformed paths, longer ones and those that do not beat the best so far, so the
    // earliest handle wins a tie. It must come before the comparison, which reads that many bytes
    // of both paths.
    if (bytes < 0 || bytes > wanted || bytes <= best_bytes) continue;
    if (memcmp(own, *path, static_cast<size_t>(bytes)) != 0) continue;
    best = h.get();
    best_bytes = bytes;
  }
  if (best == nullptr) return EFI_NOT_FOUND;
  *device = best;
  *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<uint8_t*>(*path) +
                                                      best_bytes);
  return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::disconnect_controller(EFI_HANDLE controller, EFI_HANDLE driver,
                                               EFI_HANDLE child) {
  // Recorded for the test to look at and nothing more: the handles keep their protocols.
  disconnects_.push_back(Disconnect{controller, driver, child});
  return EFI_SUCCESS;
}

// ---- configuration tables and variables ------------------------------------

void FakeFirmware::add_configuration_table(const EFI_GUID& guid, void* table) {
  // Adding an entry may move the array, so the system table's pointer and count are set again
  // after each change. Duplicates are not looked for: a second entry with the same GUID is
  // appended, and configuration_table() goes on finding the first.
  config_.push_back(EFI_CONFIGURATION_TABLE{guid, table});
  system_.ConfigurationTable = config_.data();
  system_.NumberOfTableEntries = static_cast<UINTN>(config_.size());
}

void* FakeFirmware::configuration_table(const EFI_GUID& guid) const {
  for (const auto& entry : config_)
    if (efi_guid_equal(entry.VendorGuid, guid)) return entry.VendorTable;
  return nullptr;
}

EFI_STATUS FakeFirmware::install_configuration_table(const EFI_GUID* guid, void* table) {
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  auto it = std::find_if(config_.begin(), config_.end(), [&](const EFI_CONFIGURATION_TABLE& e) {
    return efi_guid_equal(e.VendorGuid, *guid);
  });
  // A null table means removal, and removing an unknown GUID is an error. Otherwise an existing
  // entry is replaced in place, so unlike add_configuration_table() this never creates a
  // duplicate.
  if (table == nullptr) {
    if (it == config_.end()) return EFI_NOT_FOUND;
    config_.erase(it);
  } else if (it != config_.end()) {
    it->VendorTable = table;
  } else {
    config_.push_back(EFI_CONFIGURATION_TABLE{*guid, table});
  }
  system_.ConfigurationTable = config_.empty() ? nullptr : config_.data();
  system_.NumberOfTableEntries = static_cast<UINTN>(config_.size());
  return EFI_SUCCESS;
}

void FakeFirmware::set_variable(const std::u16string& name, const EFI_GUID& guid,
                                uint32_t attributes, const std::vector<uint8_t>& data) {
  // A variable is identified by its name and GUID together, and setting it again replaces both
  // data and attributes.
  for (auto& v : variables_) {
    if (v.name == name && efi_guid_equal(v.guid, guid)) {
      v.attributes = attributes;
      v.data = data;
      return;
    }
  }
  variables_.push_back(Variable{name, guid, attributes, data});
}

EFI_STATUS FakeFirmware::get_variable(const char16_t* name, const EFI_GUID* guid,
                                      uint32_t* attributes, UINTN* size, void* data) {
  if (name == nullptr || guid == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
  const std::u16string wanted = units_until_nul(name);
  for (const auto& v : variables_) {
    if (v.name != wanted || !efi_guid_equal(v.guid, *guid)) continue;
    const UINTN needed = static_cast<UINTN>(v.data.size());
    // Checked before data, so a call with size 0 and a null buffer learns the length of a variable
    // that is not empty. Attributes are not written in that case.
    if (*size < needed) {
      *size = needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    if (data == nullptr) return EFI_INVALID_PARAMETER;
    // An empty variable may have no storage behind data(), and memcpy must not be given a null
    // pointer even for 0 bytes.
    if (needed != 0) memcpy(data, v.data.data(), needed);
    *size = needed;
    if (attributes != nullptr) *attributes = v.attributes;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

// ---- memory -----------------------------------------------------------------

void FakeFirmware::add_memory_region(uint32_t type, uint64_t start, uint64_t pages,
                                     uint64_t attribute) {
  // Such a region exists in the memory map alone. It is not checked against the RAM or other
  // regions, no memory lies behind it, and allocate_pages() does not take it into account.
  extra_regions_.push_back(Region{start, pages, type, attribute, true});
}

void FakeFirmware::add_firmware_allocation(uint32_t type, uint64_t start, uint32_t pages) {
  const uint64_t end = start + pages * page_bytes;
  if (start % page_bytes != 0 || start < ram_base_ || end > ram_base_ + ram_bytes_)
    throw std::invalid_argument("firmware allocation outside the fake RAM");
  // Both ranges are half-open, so blocks that merely touch are allowed: a page at 0x40000000 ends
  // at 0x40001000, where the next block may start.
  for (const auto& [s, r] : allocations_)
    if (s < end && start < s + r.pages * page_bytes)
      throw std::invalid_argument("firmware allocation overlaps another one");
  // The firmware mark keeps the block out of page_allocations() and pages_of_type() and makes
  // FreePages refuse it. Its contents are left as they are, not filled.
  allocations_[start] = Region{start, pages, type, ram_attribute, true};
  change_map();
}

std::vector<PageAllocation> FakeFirmware::page_allocations() const {
  std::vector<PageAllocation> list;
  for (const auto& [start, r] : allocations_)
    if (!r.firmware) list.push_back(PageAllocation{start, static_cast<uint32_t>(r.pages), r.type});
  return list;
}

uint64_t FakeFirmware::pages_of_type(uint32_t type) const {
  uint64_t total = 0;
  for (const auto& [start, r] : allocations_)
    if (!r.firmware && r.type == type) total += r.pages;
  return total;
}

std::vector<PoolBlock> FakeFirmware::pool_blocks() const {
  std::vector<PoolBlock> list;
  for (const auto& entry : pool_) list.push_back(entry.second);
  return list;
}

uint32_t FakeFirmware::pool_blocks_of_type(uint32_t type) const {
  uint32_t count = 0;
  for (const auto& entry : pool_)
    if (entry.second.type == type) ++count;
  return count;
}

// Builds the map afresh from the allocations, with each gap between them as free memory. With 16
// pages of RAM at 0x40000000 and one block of 2 pages at 0x40004000 it gives 4 free pages, the
// block and 10 free pages.
std::vector<EFI_MEMORY_DESCRIPTOR> FakeFirmware::memory_map() const {
  std::vector<EFI_MEMORY_DESCRIPTOR> map;
  auto add = [&](uint32_t type, uint64_t start, uint64_t pages, uint64_t attribute) {
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = type;
    d.PhysicalStart = start;
    d.NumberOfPages = pages;
    d.Attribute = attribute;
    map.push_back(d);
  };
  uint64_t cursor = ram_base_;
  // Relies on allocations_ being ordered by start address and free of overlaps; otherwise start -
  // cursor would not be the size of a gap.
  for (const auto& [start, r] : allocations_) {
    if (start > cursor) add(EfiConventionalMemory, cursor, (start - cursor) / page_bytes, ram_attribute);
    add(r.type, start, r.pages, r.attribute);
    cursor = start + r.pages * page_bytes;
  }
  const uint64_t ram_end = ram_base_ + ram_bytes_;
  if (cursor < ram_end) add(EfiConventionalMemory, cursor, (ram_end - cursor) / page_bytes, ram_attribute);
  for (const auto& r : extra_regions_) add(r.type, r.start, r.pages, r.attribute);
  // Puts the extra regions in their place by address. Being stable, the sort leaves RAM entries
  // ahead of an extra region with the same start.
  std::stable_sort(map.begin(), map.end(),
                   [](const EFI_MEMORY_DESCRIPTOR& a, const EFI_MEMORY_DESCRIPTOR& b) {
                     return a.PhysicalStart < b.PhysicalStart;
                   });
  // Gives the same map from the top down, for testing readers that must not depend on ascending
  // order.
  if (options_.map_descending) std::reverse(map.begin(), map.end());
  return map;
}

EFI_STATUS FakeFirmware::get_memory_map(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key,
                                        UINTN* descriptor_size, uint32_t* version) {
  if (size == nullptr) return EFI_INVALID_PARAMETER;
  const std::vector<EFI_MEMORY_DESCRIPTOR> descriptors = memory_map();
  const UINTN stride = options_.descriptor_size;
  const UINTN needed = static_cast<UINTN>(descriptors.size()) * stride;
  // Set before the size check, because a caller told that its buffer is too small needs the step
  // to plan a larger one. The map key and version are filled in on success alone.
  if (descriptor_size != nullptr) *descriptor_size = stride;
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (map == nullptr) return EFI_INVALID_PARAMETER;
  uint8_t* out = reinterpret_cast<uint8_t*>(map);
  for (const auto& d : descriptors) {
    // A step may be larger than the structure, so the bytes between the end of one descriptor and
    // the next are zeroed.
    memset(out, 0, stride);
    memcpy(out, &d, sizeof d);
    out += stride;
  }
  // The room after the map holds what a stale map would: the whole RAM as
  // free memory. A walk past the reported size then finds a region it could
  // use, instead of filler it would skip unseen.
  EFI_MEMORY_DESCRIPTOR stale{};
  stale.Type = EfiConventionalMemory;
  stale.PhysicalStart = ram_base_;
  stale.NumberOfPages = ram_bytes_ / page_bytes;
  stale.Attribute = ram_attribute;
  // Fills whole steps and leaves a shorter rest alone. With a buffer of 300 bytes, a step of 48
  // and five descriptors, 240 bytes are the map, one stale entry follows and the last 12 bytes
  // stay untouched.
  for (UINTN room = *size - needed; room >= stride; room -= stride) {
    memset(out, 0, stride);
    memcpy(out, &stale, sizeof stale);
    out += stride;
  }
  *size = needed;
  if (key != nullptr) *key = map_key_;
  if (version != nullptr) *version = EFI_MEMORY_DESCRIPTOR_VERSION;
  return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::allocate_pages(uint32_t type, uint32_t memory_type, UINTN pages,
                                        EFI_PHYSICAL_ADDRESS* memory) {
  if (memory == nullptr || type > AllocateAddress || !valid_memory_type(memory_type))
    return EFI_INVALID_PARAMETER;
  // Noted as a problem as well as refused, since a request for no pages points to a mistake in the
  // caller's size calculation.
  if (pages == 0) {
    problem("AllocatePages of 0 pages");
    return EFI_NOT_FOUND;
  }
  const uint64_t bytes = pages * page_bytes;
  const uint64_t ram_end = ram_base_ + ram_bytes_;
  uint64_t chosen = 0;
  bool found = false;
  if (type == AllocateAddress) {
    const uint64_t start = *memory;
    // The size is compared with ram_end - start, which cannot wrap once start is known to lie in
    // RAM; start + bytes could for a huge page count.
    found = start % page_bytes == 0 && start >= ram_base_ && start <= ram_end &&
            bytes <= ram_end - start;
    for (const auto& [s, r] : allocations_)
      if (found && s < start + bytes && start < s + r.pages * page_bytes) found = false;
    chosen = start;
    if (!found) return EFI_NOT_FOUND;
  } else {
    // Top-down: the highest free range that ends at or below the limit.
    uint64_t limit = ram_end;
    // The caller's maximum is the last byte the block may use, so 1 is added before rounding down
    // to a page: 0x400fffff gives the limit 0x40100000. Maxima at or above the last RAM byte keep
    // ram_end, which also spares the addition an overflow at the highest address.
    if (type == AllocateMaxAddress && *memory < ram_end - 1) limit = (*memory + 1) & ~(page_bytes - 1);
    uint64_t gap_end = ram_end;
    // Goes through the blocks from the highest down and looks at the gap above each one. The pass
    // at rend() handles the gap between the RAM base and the lowest block, or the whole RAM when
    // nothing is allocated, so the loop must not stop before it.
    for (auto it = allocations_.rbegin();; ++it) {
      const uint64_t gap_start =
          it == allocations_.rend() ? ram_base_ : it->first + it->second.pages * page_bytes;
      const uint64_t top = std::min(gap_end, limit);
      // The limit may lie below the whole gap. Comparing top with gap_start first keeps the
      // unsigned subtraction from wrapping into a huge size.
      if (top >= gap_start && top - gap_start >= bytes) {
        chosen = top - bytes;
        found = true;
        break;
      }
      if (it == allocations_.rend()) break;
      gap_end = it->first;
    }
    if (!found) return type == AllocateMaxAddress ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES;
  }
  allocations_[chosen] = Region{chosen, pages, memory_type, ram_attribute, false};
  // The pages are live again: forget earlier frees they cover.
  for (auto it = freed_pages_.begin(); it != freed_pages_.end();) {
    // freed_pages_ serves to tell a double free from a free of memory that was never allocated. A
    // record that overlaps the new block is dropped as a whole, or a later wrong free there could
    // be reported as a double free.
    if (it->first < chosen + bytes && chosen < it->first + it->second * page_bytes)
      it = freed_pages_.erase(it);
    else
      ++it;
  }
  // Fake physical addresses are real host addresses, so the pages can be written directly. They
  // hold the fill byte, and code that expects fresh pages to be zero shows up when that byte is
  // not 0.
  memset(reinterpret_cast<void*>(static_cast<uintptr_t>(chosen)), options_.fill_byte,
         static_cast<size_t>(bytes));
  *memory = chosen;
  change_map();
  return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  const uint64_t start = memory;
  const uint64_t end = start + static_cast<uint64_t>(pages) * page_bytes;
  if (start % page_bytes != 0 || pages == 0) {
    problem("FreePages(" + hex(start) + ", " + std::to_string(pages) + "): bad arguments");
    return EFI_INVALID_PARAMETER;
  }
  // The block that holds the first page.
  auto it = allocations_.upper_bound(start);
  // upper_bound() gives the first block that starts after the address, so the one before it is the
  // only block that can hold it, provided its end lies beyond.
  const bool inside = it != allocations_.begin() &&
                      start < std::prev(it)->first + std::prev(it)->second.pages * page_bytes;
  if (!inside) {
    // Affects just the wording of the problem; the status is the same in both cases.
    bool freed_before = false;
    for (const auto& [s, n] : freed_pages_)
      if (s <= start && start < s + n * page_bytes) freed_before = true;
    problem("FreePages(" + hex(start) + ", " + std::to_string(pages) + "): " +
            (freed_before ? "double free" : "memory not allocated"));
    return EFI_NOT_FOUND;
  }
  --it;
  // A copy, because the entry is erased below while its start, type and attribute are still needed
  // for what remains.
  Region block = it->second;
  const uint64_t block_end = block.start + block.pages * page_bytes;
  if (block.firmware) {
    problem("FreePages(" + hex(start) + "): memory the firmware holds");
    return EFI_NOT_FOUND;
  }
  // A free may never run past its block. Without partial_page_frees it must also match the block
  // exactly, start and page count.
  if (end > block_end || (!options_.partial_page_frees && (start != block.start || end != block_end))) {
    problem("FreePages(" + hex(start) + ", " + std::to_string(pages) +
            "): wrong page count, the allocation at " + hex(block.start) + " has " +
            std::to_string(block.pages) + " pages");
    return EFI_NOT_FOUND;
  }
  allocations_.erase(it);
  // What lies before and after the freed pages stays allocated as blocks of its own. Freeing 2
  // pages at 0x40003000 out of 8 at 0x40000000 leaves 3 pages at 0x40000000 and 3 at 0x40005000.
  if (block.start < start)
    allocations_[block.start] = Region{block.start, (start - block.start) / page_bytes,
                                       block.type, block.attribute, false};
  if (end < block_end)
    allocations_[end] = Region{end, (block_end - end) / page_bytes, block.type, block.attribute, false};
  freed_pages_[start] = pages;
  change_map();
  return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::allocate_pool(uint32_t type, UINTN size, void** buffer) {
  if (buffer == nullptr || !valid_memory_type(type)) return EFI_INVALID_PARAMETER;
  // malloc(0) may return null, which would look like lack of memory, so one byte is requested
  // while the recorded size stays 0. As each block comes from the host's heap, the address
  // sanitizer can see overruns of it.
  void* block = malloc(size == 0 ? 1 : size);
  if (block == nullptr) return EFI_OUT_OF_RESOURCES;
  memset(block, options_.fill_byte, size);
  pool_[block] = PoolBlock{block, size, type};
  // The heap may hand out an address that was freed before. Its old record must go, so that a
  // pointer counts as freed only while no live block has it.
  freed_pool_.erase(block);
  *buffer = block;
  if (options_.pool_changes_map_key) change_map();
  return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::free_pool(void* buffer) {
  auto it = pool_.find(buffer);
  // A pointer that is not a live block never reaches free(); it becomes a problem that says
  // whether it was null, freed before or unknown.
  if (it == pool_.end()) {
    if (buffer == nullptr)
      problem("FreePool(null)");
    else if (freed_pool_.count(buffer) != 0)
      problem("FreePool(" + hex(reinterpret_cast<uintptr_t>(buffer)) + "): double free");
    else
      problem("FreePool(" + hex(reinterpret_cast<uintptr_t>(buffer)) + "): not a pool block");
    return EFI_INVALID_PARAMETER;
  }
  // The size is read before the entry is erased, which makes the iterator invalid.
  freed_pool_[buffer] = it->second.size;
  pool_.erase(it);
  free(buffer);
  if (options_.pool_changes_map_key) change_map();
  return EFI_SUCCESS;
}

// ---- events, time, exit -----------------------------------------------------

EFI_STATUS FakeFirmware::create_event(uint32_t type, EFI_EVENT* event) {
  if (event == nullptr) return EFI_INVALID_PARAMETER;
  // An event is either signalled or waited for; both notify flags together are refused.
  if ((type & EVT_NOTIFY_SIGNAL) != 0 && (type & EVT_NOTIFY_WAIT) != 0) return EFI_INVALID_PARAMETER;
  // The event handed out is the address of this record, so it needs a heap block of its own that
  // stays put when the vector grows.
  events_.push_back(std::make_unique<Event>());
  events_.back()->type = type;
  *event = events_.back().get();
  return EFI_SUCCESS;
}

uint32_t FakeFirmware::open_events() const {
  uint32_t count = 0;
  for (const auto& e : events_)
    if (!e->closed) ++count;
  return count;
}

EFI_STATUS FakeFirmware::set_timer(EFI_EVENT event, uint32_t type, uint64_t trigger) {
  Event* e = nullptr;
  // Compares addresses before using the event, so an unknown pointer is not followed. The
  // console's key event is not in this list and so cannot be given a timer.
  for (const auto& candidate : events_)
    if (candidate.get() == event) e = candidate.get();
  if (e == nullptr || e->closed) {
    problem("SetTimer on an unknown or closed event");
    return EFI_INVALID_PARAMETER;
  }
  if ((e->type & EVT_TIMER) == 0 || type > TimerRelative) return EFI_INVALID_PARAMETER;
  // Recorded after the checks, so timers_ lists accepted settings, cancellations included.
  timers_.push_back(TimerSetting{event, type, trigger});
  e->timer_type = type;
  e->armed = type != TimerCancel;
  e->period = trigger;
  // The trigger is relative: one of 50,000, which is 5 ms, set at fake time 20,000 is due at
  // 70,000.
  e->due = now_ + trigger;
  return EFI_SUCCESS;
}

// Never really waits. It works out when each event would fire, picks the earliest and moves the
// fake clock to that time. With a timer due at 70,000 and a key arriving at 30,000, it returns the
// key's index, sets the clock to 30,000 and leaves the timer armed.
EFI_STATUS FakeFirmware::wait_for_event(UINTN count, EFI_EVENT* events, UINTN* index) {
  if (count == 0 || events == nullptr || index == nullptr) return EFI_INVALID_PARAMETER;
  bool any = false;
  uint64_t soonest = 0;
  UINTN which = 0;
  for (UINTN i = 0; i < count; ++i) {
    Event* e = nullptr;
    if (events[i] == wait_for_key_.get()) {
      e = wait_for_key_.get();
    } else {
      for (const auto& candidate : events_)
        if (candidate.get() == events[i]) e = candidate.get();
    }
    if (e == nullptr || e->closed) {
      problem("WaitForEvent on an unknown or closed event");
      *index = i;
      return EFI_INVALID_PARAMETER;
    }
    // An event with a signal notification cannot be waited for. As with an unknown event, index
    // tells the caller which entry was at fault.
    if ((e->type & EVT_NOTIFY_SIGNAL) != 0) {
      *index = i;
      return EFI_INVALID_PARAMETER;
    }
    bool fires = false;
    uint64_t at = 0;
    if (e == wait_for_key_.get()) {
      fires = !keys_.empty();
      if (fires) at = std::max(keys_.front().arrival, now_);
    } else if (e->armed) {
      fires = true;
      // A time already past counts as now, so the clock never goes back.
      at = std::max(e->due, now_);
    }
    // The strict comparison gives a tie to the lower index.
    if (fires && (!any || at < soonest)) {
      any = true;
      soonest = at;
      which = i;
    }
  }
  // With no armed timer and no queued key nothing could ever end the wait, so the test gets a
  // problem and an error instead of hanging.
  if (!any) {
    problem("WaitForEvent would wait forever");
    return EFI_UNSUPPORTED;
  }
  now_ = soonest;
  // The key event needs no update: it goes on firing until ReadKeyStroke takes the key from the
  // queue.
  if (events[which] != wait_for_key_.get()) {
    Event* e = static_cast<Event*>(events[which]);
    // The next period starts at the time of firing, so periods missed during a stall merge into
    // one: with period 100, due at 100 and the clock at 350, it fires at 350 and next at 450. A
    // periodic timer with period 0 fires once and is then disarmed, or the clock would stop
    // moving.
    if (e->timer_type == TimerPeriodic && e->period != 0)
      e->due = now_ + e->period;
    else
      e->armed = false;
  }
  *index = which;
  return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::close_event(EFI_EVENT event) {
  if (event == wait_for_key_.get()) {
    problem("CloseEvent on the console's key event");
    return EFI_INVALID_PARAMETER;
  }
  for (const auto& e : events_) {
    if (e.get() != event) continue;
    // Can be detected because closed events stay in the list.
    if (e->closed) {
      problem("CloseEvent: event closed twice");
      return EFI_INVALID_PARAMETER;
    }
    e->closed = true;
    e->armed = false;
    return EFI_SUCCESS;
  }
  problem("CloseEvent on an unknown event");
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS FakeFirmware::stall(UINTN microseconds) {
  // One microsecond is ten units of 100 ns: a stall of 500 moves the clock by 5,000 and takes no
  // real time. Timers and keys may become due through it.
  now_ += static_cast<uint64_t>(microseconds) * 10;
  stalled_us_ += microseconds;
  return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::exit_boot_services(EFI_HANDLE image, UINTN key) {
  // A key from an outdated map is refused before anything changes, so boot services stay usable
  // and the caller can fetch a new map and try again.
  if (key != map_key_) return EFI_INVALID_PARAMETER;
  // From here on enter() refuses boot-time services, and a second ExitBootServices is among them.
  exited_ = true;
  exit_image_handle_ = image;
  return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::set_virtual_address_map(UINTN size, UINTN descriptor_size,
                                                 uint32_t version, EFI_MEMORY_DESCRIPTOR* map) {
  if (!exited_) {
    problem("SetVirtualAddressMap before ExitBootServices");
    return EFI_UNSUPPORTED;
  }
  if (virtual_map_set_) {
    problem("SetVirtualAddressMap called twice");
    return EFI_UNSUPPORTED;
  }
  if (version != EFI_MEMORY_DESCRIPTOR_VERSION) return EFI_INCOMPATIBLE_VERSION;
  // The size of a descriptor is checked before the remainder is taken, so there is no division by
  // 0. A map of 0 bytes passes and is recorded as empty.
  if (map == nullptr || descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR) ||
      size % descriptor_size != 0)
    return EFI_INVALID_PARAMETER;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(map);
  // Steps by the caller's descriptor size, which may exceed the structure, and copies the known
  // part of each one. memcpy also makes the alignment of the map irrelevant.
  for (UINTN offset = 0; offset < size; offset += descriptor_size) {
    EFI_MEMORY_DESCRIPTOR d;
    memcpy(&d, p + offset, sizeof d);
    virtual_map_.push_back(d);
  }
  // Set after all checks have passed, so a refused call does not use up the single one allowed.
  virtual_map_set_ = true;
  return EFI_SUCCESS;
}

}  // namespace fake
