// The firmware interface as the stub sees it on a 32-bit target: status
// codes, tables, services and the protocols the stub talks to.
//
// Written for 32-bit ARM (AAPCS) and for the -m32 host build alike:
// - every enumeration of the interface is a fixed-width integer, because
//   the cross compiler gives enums one byte;
// - every 64-bit member is explicitly 8-aligned, because i386 would put it
//   on a 4-byte boundary where the firmware does not;
// - the calling convention is the platform's default on both (no attribute);
// - text is UTF-16 as char16_t.
// Layouts are pinned by static_asserts at the end of each definition, so a
// wrong member shows as a build failure in both builds.
#pragma once
#include <stddef.h>
#include <stdint.h>

// Describes the memory layouts and call signatures shared with the firmware; the only logic here
// is two small helpers that test a status and compare GUIDs. Control starts at system_table and
// goes through its BootServices and RuntimeServices function pointers. Protocol structs are
// reached by GUID through the boot services, and a function with a self parameter gets back the
// struct it was read from. The position of a member is the contract, so reordering or inserting
// one redirects calls. ExitBootServices ends the use of boot services, while runtime services
// remain. The assert stops a 64-bit build, whose pointers would shift the offsets.
static_assert(sizeof(void*) == 4, "the firmware interface here is the 32-bit one");

using UINTN = uint32_t;
using INTN = int32_t;
using BOOLEAN = uint8_t;
using EFI_STATUS = UINTN;
using EFI_HANDLE = void*;
using EFI_EVENT = void*;
using EFI_TPL = UINTN;
using EFI_PHYSICAL_ADDRESS = uint64_t;
using EFI_VIRTUAL_ADDRESS = uint64_t;

// ---- Status codes: the high bit marks an error -----------------------------

inline constexpr EFI_STATUS EFI_ERROR_BIT = 0x80000000u;
// Only the top bit is tested, so EFI_NOT_FOUND, 0x8000000E, gives true, while 0 and a warning such
// as 0x00000001 give false. A call that returned a warning therefore counts as having succeeded.
constexpr bool efi_error(EFI_STATUS status) { return (status & EFI_ERROR_BIT) != 0; }

// Not the only value without the error bit: a warning is non-zero and still no error, so comparing
// with EFI_SUCCESS is stricter than calling efi_error.
inline constexpr EFI_STATUS EFI_SUCCESS = 0;
inline constexpr EFI_STATUS EFI_LOAD_ERROR = EFI_ERROR_BIT | 1;
inline constexpr EFI_STATUS EFI_INVALID_PARAMETER = EFI_ERROR_BIT | 2;
inline constexpr EFI_STATUS EFI_UNSUPPORTED = EFI_ERROR_BIT | 3;
inline constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EFI_ERROR_BIT | 4;
// Part of a two-step size query: several calls return this and write the needed byte count through
// their size pointer, after which the caller allocates and calls again.
inline constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EFI_ERROR_BIT | 5;
inline constexpr EFI_STATUS EFI_NOT_READY = EFI_ERROR_BIT | 6;
inline constexpr EFI_STATUS EFI_DEVICE_ERROR = EFI_ERROR_BIT | 7;
inline constexpr EFI_STATUS EFI_WRITE_PROTECTED = EFI_ERROR_BIT | 8;
inline constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EFI_ERROR_BIT | 9;
inline constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = EFI_ERROR_BIT | 10;
inline constexpr EFI_STATUS EFI_VOLUME_FULL = EFI_ERROR_BIT | 11;
inline constexpr EFI_STATUS EFI_NO_MEDIA = EFI_ERROR_BIT | 12;
inline constexpr EFI_STATUS EFI_MEDIA_CHANGED = EFI_ERROR_BIT | 13;
inline constexpr EFI_STATUS EFI_NOT_FOUND = EFI_ERROR_BIT | 14;
inline constexpr EFI_STATUS EFI_ACCESS_DENIED = EFI_ERROR_BIT | 15;
inline constexpr EFI_STATUS EFI_NO_RESPONSE = EFI_ERROR_BIT | 16;
inline constexpr EFI_STATUS EFI_NO_MAPPING = EFI_ERROR_BIT | 17;
inline constexpr EFI_STATUS EFI_TIMEOUT = EFI_ERROR_BIT | 18;
inline constexpr EFI_STATUS EFI_NOT_STARTED = EFI_ERROR_BIT | 19;
inline constexpr EFI_STATUS EFI_ALREADY_STARTED = EFI_ERROR_BIT | 20;
inline constexpr EFI_STATUS EFI_ABORTED = EFI_ERROR_BIT | 21;
// The numbers are fixed by the firmware interface and are not contiguous: they go from 21 to 24
// here and from 28 to 31 below. Closing the gaps would make returned codes match the wrong name.
inline constexpr EFI_STATUS EFI_PROTOCOL_ERROR = EFI_ERROR_BIT | 24;
inline constexpr EFI_STATUS EFI_INCOMPATIBLE_VERSION = EFI_ERROR_BIT | 25;
inline constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EFI_ERROR_BIT | 26;
inline constexpr EFI_STATUS EFI_CRC_ERROR = EFI_ERROR_BIT | 27;
inline constexpr EFI_STATUS EFI_END_OF_MEDIA = EFI_ERROR_BIT | 28;
inline constexpr EFI_STATUS EFI_END_OF_FILE = EFI_ERROR_BIT | 31;
inline constexpr EFI_STATUS EFI_INVALID_LANGUAGE = EFI_ERROR_BIT | 32;
inline constexpr EFI_STATUS EFI_COMPROMISED_DATA = EFI_ERROR_BIT | 33;

// ---- GUID: a 16-byte value --------------------------------------------------

struct EFI_GUID {
  // The first three fields are integers in the CPU's byte order, and Data4 is plain bytes. On a
  // little-endian machine a Data1 of 0x5b1b31a1 lies in memory as a1 31 1b 5b, which matters when
  // a GUID is compared with raw bytes.
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
// The alignment of 4 means that 16 GUID bytes at an odd address, as in a packed device path, must
// be copied out or compared bytewise, not read through an EFI_GUID pointer.
static_assert(sizeof(EFI_GUID) == 16 && alignof(EFI_GUID) == 4);

// Byte-wise, as the firmware's tables are compared.
constexpr bool efi_guid_equal(const EFI_GUID& a, const EFI_GUID& b) {
  // The three integers cover the first 4 + 2 + 2 = 8 bytes. The struct has no padding, so these
  // together with Data4 account for the full 16 bytes.
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  // Reached only when the integers and the eight trailing bytes all matched. Being constexpr, the
  // comparison also works on the constants below at compile time.
  return true;
}

// Firmware identifiers the stub uses.
// GUIDs have internal linkage on purpose: an inline (COMDAT) variable is a
// weak symbol, which position-independent code reaches through the GOT.
constexpr EFI_GUID EFI_LOADED_IMAGE_PROTOCOL_GUID = {
    0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr EFI_GUID EFI_DEVICE_PATH_PROTOCOL_GUID = {
    0x09576e91, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr EFI_GUID EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID = {
    0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
// Differs from the device path GUID above only in the last digit of Data1, 0x09576e92 against
// 0x09576e91. It is passed to a file's GetInfo as the information type and is not a protocol to
// look up on a handle.
constexpr EFI_GUID EFI_FILE_INFO_ID = {
    0x09576e92, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr EFI_GUID EFI_LOAD_FILE2_PROTOCOL_GUID = {
    0x4006c0c1, 0xfcb3, 0x403e, {0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d}};
constexpr EFI_GUID EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID = {
    0x9042a9de, 0x23dc, 0x4a38, {0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a}};
constexpr EFI_GUID EFI_CONSOLE_OUT_DEVICE_GUID = {
    0xd3b36f2c, 0xd551, 0x11d4, {0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
constexpr EFI_GUID EFI_RNG_PROTOCOL_GUID = {
    0x3152bca5, 0xeade, 0x433d, {0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44}};
// Names an algorithm, not a protocol: it goes into the algorithm argument of GetRNG, whereas
// EFI_RNG_PROTOCOL_GUID finds the protocol itself.
constexpr EFI_GUID EFI_RNG_ALGORITHM_RAW = {
    0xe43176d7, 0xb6e8, 0x4827, {0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61}};
constexpr EFI_GUID EFI_TCG2_PROTOCOL_GUID = {
    0x607f766c, 0x7455, 0x42be, {0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f}};
constexpr EFI_GUID EFI_TCG2_FINAL_EVENTS_TABLE_GUID = {
    0x1e2ed096, 0x30e2, 0x4254, {0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25}};
constexpr EFI_GUID EFI_PCI_IO_PROTOCOL_GUID = {
    0x4cf5b200, 0x68b8, 0x4ca5, {0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a}};
// The namespace of the firmware's own variables, given as vendor_guid to the variable services.
// The same variable name under another GUID is a different variable.
constexpr EFI_GUID EFI_GLOBAL_VARIABLE = {
    0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};
// This GUID and the two property table GUIDs below identify entries of the system table's
// ConfigurationTable array. They are found by walking that array, not by a protocol lookup.
constexpr EFI_GUID EFI_DTB_TABLE_GUID = {
    0xb1b621d5, 0xf19c, 0x41a5, {0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0}};
constexpr EFI_GUID EFI_PROPERTIES_TABLE_GUID = {
    0x880aaca3, 0x4adc, 0x4a04, {0x90, 0x79, 0xb7, 0x47, 0x34, 0x08, 0x25, 0xe5}};
constexpr EFI_GUID EFI_RT_PROPERTIES_TABLE_GUID = {
    0xeb66918a, 0x7eef, 0x402a, {0x84, 0x2e, 0x93, 0x1d, 0x21, 0xc3, 0x8a, 0xe9}};

// ---- Common tables ----------------------------------------------------------

struct EFI_TABLE_HEADER {
  // The 8-alignment of this first member carries over to each table that begins with the header,
  // so their sizes are rounded to multiples of 8.
  alignas(8) uint64_t Signature;
  uint32_t Revision;
  uint32_t HeaderSize;
  // The checksum covers HeaderSize bytes and is computed with this field taken as 0. Changing a
  // pointer in a table makes the stored value stale until it is recalculated.
  uint32_t CRC32;
  uint32_t Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24 && alignof(EFI_TABLE_HEADER) == 8);
static_assert(offsetof(EFI_TABLE_HEADER, Revision) == 8 && offsetof(EFI_TABLE_HEADER, CRC32) == 16);

// The text reads from the lowest byte upward: 0x49, 0x42, 0x49, 0x20 are the first four bytes in
// little-endian memory. Comparing the integer therefore compares all eight characters at once.
inline constexpr uint64_t EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;  // "IBI SYST"
inline constexpr uint64_t EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544f4f42ull;   // "BOOTSERV"
inline constexpr uint64_t EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544e5552ull;  // "RUNTSERV"

// One element of the array the system table points to. Elements are 20 bytes apart, so entry 3
// starts at byte 60. The meaning of VendorTable depends wholly on VendorGuid, so match the GUID
// before casting the pointer.
struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  void* VendorTable;
};
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 20);
static_assert(offsetof(EFI_CONFIGURATION_TABLE, VendorTable) == 16);

// Pad1 brings the first eight bytes to a multiple of 4, so Nanosecond lands at offset 8 without
// hidden padding. The record is embedded three times in EFI_FILE_INFO, where a change of its size
// would move Attribute.
struct EFI_TIME {
  uint16_t Year;
  uint8_t Month;
  uint8_t Day;
  uint8_t Hour;
  uint8_t Minute;
  uint8_t Second;
  uint8_t Pad1;
  uint32_t Nanosecond;
  // Signed, because it is an offset in minutes from UTC and may be negative.
  int16_t TimeZone;
  uint8_t Daylight;
  uint8_t Pad2;
};
static_assert(sizeof(EFI_TIME) == 16 && offsetof(EFI_TIME, Nanosecond) == 8);

// Two 4-byte fields and one byte make 9, rounded up to 12 by the 4-byte alignment. The three tail
// bytes carry no data.
struct EFI_TIME_CAPABILITIES {
  uint32_t Resolution;
  uint32_t Accuracy;
  BOOLEAN SetsToZero;
};
static_assert(sizeof(EFI_TIME_CAPABILITIES) == 12);

// ---- Device paths -----------------------------------------------------------

// Nodes are byte-packed in a path; Length is two little-endian bytes.
struct EFI_DEVICE_PATH_PROTOCOL {
  uint8_t Type;
  uint8_t SubType;
  // The length includes this 4-byte header and is assembled as Length[0] + 256 * Length[1], so
  // bytes 0x04, 0x01 mean 260. A walk to the next node adds it to the current address; a value
  // below 4 would not get past the header.
  uint8_t Length[2];
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4 && alignof(EFI_DEVICE_PATH_PROTOCOL) == 1);

inline constexpr uint8_t EFI_DEVICE_PATH_TYPE_MEDIA = 0x04;
inline constexpr uint8_t EFI_DEVICE_PATH_SUBTYPE_MEDIA_VENDOR = 0x03;
inline constexpr uint8_t EFI_DEVICE_PATH_SUBTYPE_MEDIA_FILE_PATH = 0x04;
// A path has no overall length, so a walk stops at the node with this type and the end-entire
// subtype. An end node consists of the header alone, with length 4.
inline constexpr uint8_t EFI_DEVICE_PATH_TYPE_END = 0x7f;
inline constexpr uint8_t EFI_DEVICE_PATH_SUBTYPE_END_ENTIRE = 0xff;

// A vendor node: the header and the vendor GUID's 16 bytes (kept as bytes
// so the node may sit anywhere in a packed path).
struct EFI_VENDOR_DEVICE_PATH {
  // For this node the header's Length is 20, stored as bytes 0x14, 0x00. A vendor node may carry
  // further data after its GUID, which would make Length larger.
  EFI_DEVICE_PATH_PROTOCOL Header;
  uint8_t Guid[16];
};
static_assert(sizeof(EFI_VENDOR_DEVICE_PATH) == 20 && offsetof(EFI_VENDOR_DEVICE_PATH, Guid) == 4);

// ---- Memory -----------------------------------------------------------------

// Memory types (EFI_MEMORY_TYPE).
inline constexpr uint32_t EfiReservedMemoryType = 0;
// The loader types mark memory owned by the loaded image. Firmware does not reclaim it when boot
// services end, so data handed on to the next stage can live there until that stage reuses it.
inline constexpr uint32_t EfiLoaderCode = 1;
inline constexpr uint32_t EfiLoaderData = 2;
inline constexpr uint32_t EfiBootServicesCode = 3;
inline constexpr uint32_t EfiBootServicesData = 4;
inline constexpr uint32_t EfiRuntimeServicesCode = 5;
inline constexpr uint32_t EfiRuntimeServicesData = 6;
// Free memory in the map. Other types may become usable after boot services end, but before that
// point this is the type that describes unallocated RAM.
inline constexpr uint32_t EfiConventionalMemory = 7;
inline constexpr uint32_t EfiUnusableMemory = 8;
inline constexpr uint32_t EfiACPIReclaimMemory = 9;
inline constexpr uint32_t EfiACPIMemoryNVS = 10;
inline constexpr uint32_t EfiMemoryMappedIO = 11;
inline constexpr uint32_t EfiMemoryMappedIOPortSpace = 12;
inline constexpr uint32_t EfiPalCode = 13;
inline constexpr uint32_t EfiPersistentMemory = 14;
inline constexpr uint32_t EfiUnacceptedMemoryType = 15;
// One past the last type defined here, usable as an array size or an exclusive bound: valid
// standard types satisfy type < 16.
inline constexpr uint32_t EfiMaxMemoryType = 16;

// Allocation types (EFI_ALLOCATE_TYPE).
inline constexpr uint32_t AllocateAnyPages = 0;
// Here the address argument of AllocatePages is also an input: the highest address the run may
// reach. With AllocateAddress it is the exact start wanted, and with AllocateAnyPages the input
// value is ignored.
inline constexpr uint32_t AllocateMaxAddress = 1;
inline constexpr uint32_t AllocateAddress = 2;

inline constexpr uint32_t EFI_PAGE_SIZE = 4096;
// Must stay in step with EFI_PAGE_SIZE, since 1 << 12 is 4096. Rounding up bytes to pages gives
// (0x2001 + 0xFFF) >> 12 = 3 for 0x2001 bytes, whereas a plain shift would give 2 and lose the
// tail.
inline constexpr uint32_t EFI_PAGE_SHIFT = 12;

// Memory attributes.
inline constexpr uint64_t EFI_MEMORY_UC = 0x1;
// Each attribute is one bit, so values combine with OR and are tested with AND. In a memory map
// the cacheability bits state what a region is capable of, not which setting is active.
inline constexpr uint64_t EFI_MEMORY_WC = 0x2;
inline constexpr uint64_t EFI_MEMORY_WT = 0x4;
inline constexpr uint64_t EFI_MEMORY_WB = 0x8;
inline constexpr uint64_t EFI_MEMORY_UCE = 0x10;
inline constexpr uint64_t EFI_MEMORY_WP = 0x1000;
inline constexpr uint64_t EFI_MEMORY_RP = 0x2000;
// The three protection bits refuse something when set: WP and RP concern writes and reads, and XP
// concerns execution. Clearing XP is what permits code to run.
inline constexpr uint64_t EFI_MEMORY_XP = 0x4000;
inline constexpr uint64_t EFI_MEMORY_NV = 0x8000;
inline constexpr uint64_t EFI_MEMORY_MORE_RELIABLE = 0x10000;
inline constexpr uint64_t EFI_MEMORY_RO = 0x20000;
inline constexpr uint64_t EFI_MEMORY_SP = 0x40000;
// Bit 63, so the test must be done in 64 bits; narrowing Attribute to uint32_t first would always
// lose it. Regions with this bit need a virtual address when SetVirtualAddressMap is called.
inline constexpr uint64_t EFI_MEMORY_RUNTIME = 0x8000000000000000ull;

inline constexpr uint32_t EFI_MEMORY_DESCRIPTOR_VERSION = 1;

// One region of the memory map. The firmware's stride may be larger than this struct, so step by
// the descriptor_size GetMemoryMap returns. With a stride of 48, entry 2 is at byte 96, while
// indexing an array of this type would read byte 80.
struct EFI_MEMORY_DESCRIPTOR {
  uint32_t Type;
  alignas(8) EFI_PHYSICAL_ADDRESS PhysicalStart;
  alignas(8) EFI_VIRTUAL_ADDRESS VirtualStart;
  // Counts 4096-byte pages whatever the CPU's own page size. The end is PhysicalStart +
  // (NumberOfPages << 12), and the shift belongs in 64 bits: 0x100000 pages are 4 GiB, which is 0
  // in 32 bits.
  alignas(8) uint64_t NumberOfPages;
  alignas(8) uint64_t Attribute;
};
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40 && alignof(EFI_MEMORY_DESCRIPTOR) == 8);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart) == 16);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages) == 24);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, Attribute) == 32);

// ---- Events and timers ------------------------------------------------------

inline constexpr uint32_t EVT_TIMER = 0x80000000u;
inline constexpr uint32_t EVT_RUNTIME = 0x40000000u;
inline constexpr uint32_t EVT_NOTIFY_WAIT = 0x00000100u;
inline constexpr uint32_t EVT_NOTIFY_SIGNAL = 0x00000200u;
inline constexpr uint32_t EVT_SIGNAL_EXIT_BOOT_SERVICES = 0x00000201u;
// A combined value: it contains EVT_RUNTIME and EVT_NOTIFY_SIGNAL, because the notification
// arrives after boot services have ended. Use it whole and don't OR the parts by hand.
inline constexpr uint32_t EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE = 0x60000202u;

// Larger numbers mean higher priority. Work at one level holds back notifications at the same and
// lower levels, so time spent at a raised level should be short.
inline constexpr EFI_TPL TPL_APPLICATION = 4;
inline constexpr EFI_TPL TPL_CALLBACK = 8;
inline constexpr EFI_TPL TPL_NOTIFY = 16;
inline constexpr EFI_TPL TPL_HIGH_LEVEL = 31;

// Timer delay types (EFI_TIMER_DELAY).
inline constexpr uint32_t TimerCancel = 0;
// Periodic timers signal again after each interval, and relative ones signal once. Neither closes
// the event, so its owner still has to cancel the timer or close the event.
inline constexpr uint32_t TimerPeriodic = 1;
inline constexpr uint32_t TimerRelative = 2;

// Handle search types (EFI_LOCATE_SEARCH_TYPE).
inline constexpr uint32_t AllHandles = 0;
inline constexpr uint32_t ByRegisterNotify = 1;
// With this search type the protocol GUID selects the handles and search_key is not used.
// AllHandles ignores both.
inline constexpr uint32_t ByProtocol = 2;

// Interface types for InstallProtocolInterface.
inline constexpr uint32_t EFI_NATIVE_INTERFACE = 0;

// OpenProtocol attributes.
inline constexpr uint32_t EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL = 0x01;
inline constexpr uint32_t EFI_OPEN_PROTOCOL_GET_PROTOCOL = 0x02;

// Variable attributes.
inline constexpr uint32_t EFI_VARIABLE_NON_VOLATILE = 0x1;
inline constexpr uint32_t EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x2;
// Runtime access is only valid together with boot service access, so a variable meant to be
// readable after ExitBootServices needs both bits, 0x2 | 0x4 = 0x6.
inline constexpr uint32_t EFI_VARIABLE_RUNTIME_ACCESS = 0x4;

// Reset types (EFI_RESET_TYPE).
inline constexpr uint32_t EfiResetCold = 0;
inline constexpr uint32_t EfiResetWarm = 1;
inline constexpr uint32_t EfiResetShutdown = 2;

using EFI_EVENT_NOTIFY = void (*)(EFI_EVENT event, void* context);

struct EFI_OPEN_PROTOCOL_INFORMATION_ENTRY {
  EFI_HANDLE AgentHandle;
  EFI_HANDLE ControllerHandle;
  uint32_t Attributes;
  uint32_t OpenCount;
};
static_assert(sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY) == 16);

// HeaderSize is where the capsule's payload starts and may exceed the 28 bytes declared here.
// CapsuleImageSize counts header and payload together.
struct EFI_CAPSULE_HEADER {
  EFI_GUID CapsuleGuid;
  uint32_t HeaderSize;
  uint32_t Flags;
  uint32_t CapsuleImageSize;
};
static_assert(sizeof(EFI_CAPSULE_HEADER) == 28);

// ---- Boot services ----------------------------------------------------------

struct EFI_BOOT_SERVICES {
  // The signature here is EFI_BOOT_SERVICES_SIGNATURE, and the header's 24 bytes put the first
  // function pointer at offset 24. From there each member is one 4-byte pointer, so the offset of
  // an entry is 24 + 4 * index.
  EFI_TABLE_HEADER Hdr;
  // Task priority.
  EFI_TPL (*RaiseTPL)(EFI_TPL new_tpl);
  // Takes the value RaiseTPL returned. Each raise needs its restore on every path out, or timers
  // and notifications at or below the raised level stay blocked.
  void (*RestoreTPL)(EFI_TPL old_tpl);
  // Memory.
  EFI_STATUS (*AllocatePages)(uint32_t type, uint32_t memory_type, UINTN pages,
                              EFI_PHYSICAL_ADDRESS* memory);
  // The page count must be the one that was allocated, not one recomputed from a smaller byte
  // count, or the tail of the run stays allocated. Memory from AllocatePool goes to FreePool
  // instead.
  EFI_STATUS (*FreePages)(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  // On entry memory_map_size is the buffer's capacity, and on return the size used or needed.
  // Allocating the buffer can itself add entries, so leave room for a few more. map_key identifies
  // this exact state of the map and becomes stale as soon as the map changes.
  EFI_STATUS (*GetMemoryMap)(UINTN* memory_map_size, EFI_MEMORY_DESCRIPTOR* memory_map,
                             UINTN* map_key, UINTN* descriptor_size, uint32_t* descriptor_version);
  EFI_STATUS (*AllocatePool)(uint32_t pool_type, UINTN size, void** buffer);
  EFI_STATUS (*FreePool)(void* buffer);
  // Events and timers.
  EFI_STATUS (*CreateEvent)(uint32_t type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify_function,
                            void* notify_context, EFI_EVENT* event);
  // trigger_time counts units of 100 ns, so one second is 10,000,000. Stall takes microseconds and
  // SetWatchdogTimer takes seconds, so values can't be carried from one call to another.
  EFI_STATUS (*SetTimer)(EFI_EVENT event, uint32_t type, uint64_t trigger_time);
  // Blocks until one of the events is signalled and writes its position in the array to index. A
  // wait with a time limit puts a timer event beside the real one and looks at index to see which
  // came first.
  EFI_STATUS (*WaitForEvent)(UINTN number_of_events, EFI_EVENT* event, UINTN* index);
  EFI_STATUS (*SignalEvent)(EFI_EVENT event);
  EFI_STATUS (*CloseEvent)(EFI_EVENT event);
  EFI_STATUS (*CheckEvent)(EFI_EVENT event);
  // Protocol handlers.
  EFI_STATUS (*InstallProtocolInterface)(EFI_HANDLE* handle, const EFI_GUID* protocol,
                                         uint32_t interface_type, void* interface);
  EFI_STATUS (*ReinstallProtocolInterface)(EFI_HANDLE handle, const EFI_GUID* protocol,
                                           void* old_interface, void* new_interface);
  EFI_STATUS (*UninstallProtocolInterface)(EFI_HANDLE handle, const EFI_GUID* protocol,
                                           void* interface);
  // Gives a borrowed pointer to the interface installed on the handle; the caller does not free
  // it. It is valid only while the protocol stays installed.
  EFI_STATUS (*HandleProtocol)(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface);
  // Holds no function, but its 4 bytes keep RegisterProtocolNotify and what follows in place.
  // Removing it would shift every later call by one entry.
  void* Reserved;
  EFI_STATUS (*RegisterProtocolNotify)(const EFI_GUID* protocol, EFI_EVENT event,
                                       void** registration);
  // buffer_size is in bytes, not handles: 12 means three handles on this target. A first call with
  // too little room returns EFI_BUFFER_TOO_SMALL and writes the size needed.
  EFI_STATUS (*LocateHandle)(uint32_t search_type, const EFI_GUID* protocol, void* search_key,
                             UINTN* buffer_size, EFI_HANDLE* buffer);
  // Finds the handle whose path matches the longest leading part of the given one and moves the
  // caller's device_path pointer to the unmatched rest. Pass a copy of the pointer if the start is
  // needed later; a full match leaves it at the end node.
  EFI_STATUS (*LocateDevicePath)(const EFI_GUID* protocol, EFI_DEVICE_PATH_PROTOCOL** device_path,
                                 EFI_HANDLE* device);
  // Adds or replaces the entry for guid, and a null table removes it. The firmware keeps the
  // pointer and not a copy of the data, so the memory must outlive the call and suit what is to
  // read it later.
  EFI_STATUS (*InstallConfigurationTable)(const EFI_GUID* guid, void* table);
  // Images.
  EFI_STATUS (*LoadImage)(BOOLEAN boot_policy, EFI_HANDLE parent_image_handle,
                          EFI_DEVICE_PATH_PROTOCOL* device_path, void* source_buffer,
                          UINTN source_size, EFI_HANDLE* image_handle);
  EFI_STATUS (*StartImage)(EFI_HANDLE image_handle, UINTN* exit_data_size, char16_t** exit_data);
  EFI_STATUS (*Exit)(EFI_HANDLE image_handle, EFI_STATUS exit_status, UINTN exit_data_size,
                     char16_t* exit_data);
  EFI_STATUS (*UnloadImage)(EFI_HANDLE image_handle);
  // Needs the map_key of the latest GetMemoryMap. If the map changed in between, the call fails
  // with EFI_INVALID_PARAMETER, and the map must be fetched again before another try. Once it
  // succeeds, neither boot services nor console output may be used.
  EFI_STATUS (*ExitBootServices)(EFI_HANDLE image_handle, UINTN map_key);
  // Miscellaneous.
  EFI_STATUS (*GetNextMonotonicCount)(uint64_t* count);
  EFI_STATUS (*Stall)(UINTN microseconds);
  // A timeout of 0 switches the watchdog off; otherwise the platform is reset when that many
  // seconds pass without a new call.
  EFI_STATUS (*SetWatchdogTimer)(UINTN timeout, uint64_t watchdog_code, UINTN data_size,
                                 char16_t* watchdog_data);
  // Driver support.
  EFI_STATUS (*ConnectController)(EFI_HANDLE controller_handle, EFI_HANDLE* driver_image_handle,
                                  EFI_DEVICE_PATH_PROTOCOL* remaining_device_path,
                                  BOOLEAN recursive);
  EFI_STATUS (*DisconnectController)(EFI_HANDLE controller_handle, EFI_HANDLE driver_image_handle,
                                     EFI_HANDLE child_handle);
  // Open and close protocol.
  EFI_STATUS (*OpenProtocol)(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface,
                             EFI_HANDLE agent_handle, EFI_HANDLE controller_handle,
                             uint32_t attributes);
  EFI_STATUS (*CloseProtocol)(EFI_HANDLE handle, const EFI_GUID* protocol, EFI_HANDLE agent_handle,
                              EFI_HANDLE controller_handle);
  EFI_STATUS (*OpenProtocolInformation)(EFI_HANDLE handle, const EFI_GUID* protocol,
                                        EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** entry_buffer,
                                        UINTN* entry_count);
  // Library.
  EFI_STATUS (*ProtocolsPerHandle)(EFI_HANDLE handle, EFI_GUID*** protocol_buffer,
                                   UINTN* protocol_buffer_count);
  // Unlike LocateHandle, the firmware allocates the array itself, and the caller gives it back
  // with FreePool. no_handles counts elements, not bytes.
  EFI_STATUS (*LocateHandleBuffer)(uint32_t search_type, const EFI_GUID* protocol,
                                   void* search_key, UINTN* no_handles, EFI_HANDLE** buffer);
  // Returns the first instance found anywhere, which suits protocols that exist once per system.
  // Where several devices offer the same protocol, the handle searches above are needed to choose
  // between them.
  EFI_STATUS (*LocateProtocol)(const EFI_GUID* protocol, void* registration, void** interface);
  // The variable arguments are pairs of GUID pointer and interface pointer, ended by a null
  // pointer in the GUID place. The compiler checks neither their types nor the terminator.
  // Uninstalling must name the same pairs.
  EFI_STATUS (*InstallMultipleProtocolInterfaces)(EFI_HANDLE* handle, ...);
  EFI_STATUS (*UninstallMultipleProtocolInterfaces)(EFI_HANDLE handle, ...);
  // CRC and memory.
  EFI_STATUS (*CalculateCrc32)(const void* data, UINTN data_size, uint32_t* crc32);
  // CopyMem copes with overlapping buffers. SetMem below takes the size before the value, the
  // reverse of memset, and swapping them still compiles.
  void (*CopyMem)(void* destination, const void* source, UINTN length);
  void (*SetMem)(void* buffer, UINTN size, uint8_t value);
  EFI_STATUS (*CreateEventEx)(uint32_t type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify_function,
                              const void* notify_context, const EFI_GUID* event_group,
                              EFI_EVENT* event);
};
// These offsets are checked at build time because a misplaced pointer would otherwise call a
// different service with the wrong arguments. Checks spread over the table narrow down where a
// member was added or lost.
static_assert(offsetof(EFI_BOOT_SERVICES, RaiseTPL) == 24);
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePages) == 32);
static_assert(offsetof(EFI_BOOT_SERVICES, GetMemoryMap) == 40);
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePool) == 44);
static_assert(offsetof(EFI_BOOT_SERVICES, FreePool) == 48);
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEvent) == 52);
static_assert(offsetof(EFI_BOOT_SERVICES, SetTimer) == 56);
static_assert(offsetof(EFI_BOOT_SERVICES, WaitForEvent) == 60);
static_assert(offsetof(EFI_BOOT_SERVICES, CloseEvent) == 68);
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 88);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandle) == 100);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateDevicePath) == 104);
static_assert(offsetof(EFI_BOOT_SERVICES, InstallConfigurationTable) == 108);
static_assert(offsetof(EFI_BOOT_SERVICES, LoadImage) == 112);
static_assert(offsetof(EFI_BOOT_SERVICES, ExitBootServices) == 128);
static_assert(offsetof(EFI_BOOT_SERVICES, Stall) == 136);
static_assert(offsetof(EFI_BOOT_SERVICES, ConnectController) == 144);
static_assert(offsetof(EFI_BOOT_SERVICES, DisconnectController) == 148);
static_assert(offsetof(EFI_BOOT_SERVICES, OpenProtocol) == 152);
static_assert(offsetof(EFI_BOOT_SERVICES, ProtocolsPerHandle) == 164);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 172);
static_assert(offsetof(EFI_BOOT_SERVICES, CalculateCrc32) == 184);
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEventEx) == 196);
static_assert(sizeof(EFI_BOOT_SERVICES) == 200);

// ---- Runtime services -------------------------------------------------------

struct EFI_RUNTIME_SERVICES {
  // This table stays callable after ExitBootServices, at physical addresses until
  // SetVirtualAddressMap has been called and at the mapped ones after it.
  EFI_TABLE_HEADER Hdr;
  // Time.
  EFI_STATUS (*GetTime)(EFI_TIME* time, EFI_TIME_CAPABILITIES* capabilities);
  EFI_STATUS (*SetTime)(EFI_TIME* time);
  EFI_STATUS (*GetWakeupTime)(BOOLEAN* enabled, BOOLEAN* pending, EFI_TIME* time);
  EFI_STATUS (*SetWakeupTime)(BOOLEAN enable, EFI_TIME* time);
  // Virtual memory.
  EFI_STATUS (*SetVirtualAddressMap)(UINTN memory_map_size, UINTN descriptor_size,
                                     uint32_t descriptor_version,
                                     EFI_MEMORY_DESCRIPTOR* virtual_map);
  // Meant for use while the virtual address change is being notified: it rewrites the pointer at
  // address in place from its physical to its virtual value.
  EFI_STATUS (*ConvertPointer)(UINTN debug_disposition, void** address);
  // Variables.
  EFI_STATUS (*GetVariable)(const char16_t* variable_name, const EFI_GUID* vendor_guid,
                            uint32_t* attributes, UINTN* data_size, void* data);
  // Name and GUID are both input and output: begin with an empty name and pass each result back
  // unchanged to get the next. The size is in bytes and must be reset to the buffer's capacity
  // before each call. EFI_NOT_FOUND marks the end of the list.
  EFI_STATUS (*GetNextVariableName)(UINTN* variable_name_size, char16_t* variable_name,
                                    EFI_GUID* vendor_guid);
  // The size is in bytes, so UTF-16 text counts two per unit. A plain write with size 0 deletes
  // the variable, which makes an accidental empty write destructive.
  EFI_STATUS (*SetVariable)(const char16_t* variable_name, const EFI_GUID* vendor_guid,
                            uint32_t attributes, UINTN data_size, const void* data);
  // Miscellaneous.
  EFI_STATUS (*GetNextHighMonotonicCount)(uint32_t* high_count);
  // Declared void because a successful reset does not come back. Code after the call still runs if
  // the reset failed, so it needs a defined end.
  void (*ResetSystem)(uint32_t reset_type, EFI_STATUS reset_status, UINTN data_size,
                      void* reset_data);
  // Capsules and variable information.
  EFI_STATUS (*UpdateCapsule)(EFI_CAPSULE_HEADER** capsule_header_array, UINTN capsule_count,
                              EFI_PHYSICAL_ADDRESS scatter_gather_list);
  EFI_STATUS (*QueryCapsuleCapabilities)(EFI_CAPSULE_HEADER** capsule_header_array,
                                         UINTN capsule_count, uint64_t* maximum_capsule_size,
                                         uint32_t* reset_type);
  EFI_STATUS (*QueryVariableInfo)(uint32_t attributes, uint64_t* maximum_variable_storage_size,
                                  uint64_t* remaining_variable_storage_size,
                                  uint64_t* maximum_variable_size);
};
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetTime) == 24);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVirtualAddressMap) == 40);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 48);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVariable) == 56);
static_assert(offsetof(EFI_RUNTIME_SERVICES, ResetSystem) == 64);
static_assert(offsetof(EFI_RUNTIME_SERVICES, QueryVariableInfo) == 76);
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 80);

// ---- Console protocols ------------------------------------------------------

struct EFI_INPUT_KEY {
  // A key press fills one of the two fields: special keys have a ScanCode and a UnicodeChar of 0,
  // and printable keys the reverse.
  uint16_t ScanCode;
  char16_t UnicodeChar;
};
static_assert(sizeof(EFI_INPUT_KEY) == 4 && offsetof(EFI_INPUT_KEY, UnicodeChar) == 2);

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
  EFI_STATUS (*Reset)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* self, BOOLEAN extended_verification);
  // Does not wait: with no key pending it returns EFI_NOT_READY. To block, pass WaitForKey to
  // WaitForEvent first and then read.
  EFI_STATUS (*ReadKeyStroke)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* self, EFI_INPUT_KEY* key);
  EFI_EVENT WaitForKey;
};
static_assert(sizeof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL) == 12);
static_assert(offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, ReadKeyStroke) == 4);
static_assert(offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, WaitForKey) == 8);

// Owned and updated by the console driver, and read through the Mode pointer of the output
// protocol. Five 4-byte values and one byte make 21, padded to 24.
struct SIMPLE_TEXT_OUTPUT_MODE {
  int32_t MaxMode;
  int32_t Mode;
  int32_t Attribute;
  int32_t CursorColumn;
  int32_t CursorRow;
  BOOLEAN CursorVisible;
};
static_assert(sizeof(SIMPLE_TEXT_OUTPUT_MODE) == 24);

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  EFI_STATUS (*Reset)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, BOOLEAN extended_verification);
  // The string must end in a NUL unit, as no length is passed. A line break needs both carriage
  // return and line feed, since a line feed alone keeps the column.
  EFI_STATUS (*OutputString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, const char16_t* string);
  EFI_STATUS (*TestString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, const char16_t* string);
  EFI_STATUS (*QueryMode)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, UINTN mode_number,
                          UINTN* columns, UINTN* rows);
  EFI_STATUS (*SetMode)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, UINTN mode_number);
  EFI_STATUS (*SetAttribute)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, UINTN attribute);
  EFI_STATUS (*ClearScreen)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self);
  EFI_STATUS (*SetCursorPosition)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, UINTN column, UINTN row);
  EFI_STATUS (*EnableCursor)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* self, BOOLEAN visible);
  SIMPLE_TEXT_OUTPUT_MODE* Mode;
};
static_assert(sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) == 40);
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == 4);
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, Mode) == 36);

// ---- System table -----------------------------------------------------------

struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  char16_t* FirmwareVendor;
  uint32_t FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* StdErr;
  EFI_RUNTIME_SERVICES* RuntimeServices;
  // Unusable after a successful ExitBootServices, as are the console protocols above, although a
  // saved copy of the pointer would still look valid.
  EFI_BOOT_SERVICES* BootServices;
  // The number of 20-byte elements in ConfigurationTable, not a byte size. Installing a table can
  // change both members, so read them together when searching.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE* ConfigurationTable;
};
static_assert(offsetof(EFI_SYSTEM_TABLE, FirmwareVendor) == 24);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConIn) == 36);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 44);
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 56);
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 60);
static_assert(offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 64);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 68);
static_assert(sizeof(EFI_SYSTEM_TABLE) == 72);

// ---- Loaded image -----------------------------------------------------------

struct EFI_LOADED_IMAGE_PROTOCOL {
  uint32_t Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE* SystemTable;
  // The device the image came from. Looking up the simple file system protocol on this handle
  // opens the volume where files stored beside the image are found.
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL* FilePath;
  void* Reserved;
  // For a UTF-16 command line the number of units is half of this. The options are not guaranteed
  // to end in a NUL, so this size is what bounds a scan.
  uint32_t LoadOptionsSize;  // in bytes
  void* LoadOptions;
  void* ImageBase;
  // ImageBase ends at offset 36, so four padding bytes bring this member to 40. Unload then ends
  // at 60, and tail padding makes the whole 64.
  alignas(8) uint64_t ImageSize;
  uint32_t ImageCodeType;
  uint32_t ImageDataType;
  EFI_STATUS (*Unload)(EFI_HANDLE image_handle);
};
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 12);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 24);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions) == 28);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 32);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 40);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 56);
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 64);

// ---- Graphics output --------------------------------------------------------

// Pixel formats (EFI_GRAPHICS_PIXEL_FORMAT).
inline constexpr uint32_t PixelRedGreenBlueReserved8BitPerColor = 0;
// The names list the colours from the lowest byte up, so this format stores blue first, the same
// order as EFI_GRAPHICS_OUTPUT_BLT_PIXEL.
inline constexpr uint32_t PixelBlueGreenRedReserved8BitPerColor = 1;
inline constexpr uint32_t PixelBitMask = 2;
// In this format there is no directly addressable frame buffer: pixels can be moved only with Blt,
// and the frame buffer address must not be used.
inline constexpr uint32_t PixelBltOnly = 3;

// Meaningful only when PixelFormat is PixelBitMask. A mask gives both position and width of a
// channel: 0x00ff0000 is 8 bits wide starting at bit 16.
struct EFI_PIXEL_BITMASK {
  uint32_t RedMask;
  uint32_t GreenMask;
  uint32_t BlueMask;
  uint32_t ReservedMask;
};
static_assert(sizeof(EFI_PIXEL_BITMASK) == 16);

struct EFI_GRAPHICS_OUTPUT_MODE_INFORMATION {
  uint32_t Version;
  uint32_t HorizontalResolution;
  uint32_t VerticalResolution;
  uint32_t PixelFormat;
  EFI_PIXEL_BITMASK PixelInformation;
  // The row pitch in pixels, which may exceed HorizontalResolution. With 1376 pixels per line at a
  // width of 1366 and 4 bytes per pixel, row 2 starts at byte 2 * 1376 * 4 = 11008; using the
  // width would skew the picture.
  uint32_t PixelsPerScanLine;
};
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) == 36);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelFormat) == 12);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelsPerScanLine) == 32);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE {
  uint32_t MaxMode;
  uint32_t Mode;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* Info;
  UINTN SizeOfInfo;
  // 64 bits wide even on this 32-bit target, so a frame buffer can lie above 4 GiB. The upper half
  // must be looked at before the value is turned into a pointer.
  alignas(8) EFI_PHYSICAL_ADDRESS FrameBufferBase;
  UINTN FrameBufferSize;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Info) == 8);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferBase) == 16);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferSize) == 24);
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE) == 32);

struct EFI_GRAPHICS_OUTPUT_BLT_PIXEL {
  uint8_t Blue;
  uint8_t Green;
  uint8_t Red;
  uint8_t Reserved;
};

struct EFI_GRAPHICS_OUTPUT_PROTOCOL {
  // The firmware allocates info, and the caller releases it with FreePool. The Info pointer inside
  // Mode belongs to the protocol and must not be freed.
  EFI_STATUS (*QueryMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, uint32_t mode_number,
                          UINTN* size_of_info, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** info);
  EFI_STATUS (*SetMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, uint32_t mode_number);
  // delta is the length in bytes of one row in blt_buffer, not a pixel count. It may be 0 when the
  // rectangle uses the buffer's full width.
  EFI_STATUS (*Blt)(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, EFI_GRAPHICS_OUTPUT_BLT_PIXEL* blt_buffer,
                    uint32_t blt_operation, UINTN source_x, UINTN source_y, UINTN destination_x,
                    UINTN destination_y, UINTN width, UINTN height, UINTN delta);
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* Mode;
};
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL) == 16);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, Mode) == 12);

// ---- File system ------------------------------------------------------------

inline constexpr uint64_t EFI_FILE_MODE_READ = 0x1;
inline constexpr uint64_t EFI_FILE_MODE_WRITE = 0x2;
// Creating also needs the read and write bits, so the whole mode is 0x8000000000000003. The
// constant needs 64 bits, as does the open_mode parameter.
inline constexpr uint64_t EFI_FILE_MODE_CREATE = 0x8000000000000000ull;
// File attributes, a separate set from the open modes above even though both start at 0x1. They
// appear in EFI_FILE_INFO and in the attributes argument of Open, which counts only when a file is
// created.
inline constexpr uint64_t EFI_FILE_READ_ONLY = 0x1;
inline constexpr uint64_t EFI_FILE_DIRECTORY = 0x10;

struct EFI_FILE_PROTOCOL {
  alignas(8) uint64_t Revision;
  // Opens relative to self, which may be the root from OpenVolume or another directory. Each
  // handle obtained needs its own Close, the root included; closing one does not close the others.
  EFI_STATUS (*Open)(EFI_FILE_PROTOCOL* self, EFI_FILE_PROTOCOL** new_handle,
                     const char16_t* file_name, uint64_t open_mode, uint64_t attributes);
  EFI_STATUS (*Close)(EFI_FILE_PROTOCOL* self);
  // Closes the handle whether or not the deletion worked, so Close must not follow. A file that
  // could not be deleted is reported by a warning, which efi_error does not catch.
  EFI_STATUS (*Delete)(EFI_FILE_PROTOCOL* self);
  // buffer_size holds the room available on entry and the bytes delivered on return. It can be
  // smaller than asked, and 0 means the end of the file, so a caller needing an exact amount has
  // to compare it even after EFI_SUCCESS.
  EFI_STATUS (*Read)(EFI_FILE_PROTOCOL* self, UINTN* buffer_size, void* buffer);
  EFI_STATUS (*Write)(EFI_FILE_PROTOCOL* self, UINTN* buffer_size, const void* buffer);
  EFI_STATUS (*GetPosition)(EFI_FILE_PROTOCOL* self, uint64_t* position);
  EFI_STATUS (*SetPosition)(EFI_FILE_PROTOCOL* self, uint64_t position);
  // With EFI_FILE_INFO_ID the result is an EFI_FILE_INFO and its name, so a buffer of only
  // sizeof(EFI_FILE_INFO) is too small. In that case buffer_size receives the size needed.
  EFI_STATUS (*GetInfo)(EFI_FILE_PROTOCOL* self, const EFI_GUID* information_type,
                        UINTN* buffer_size, void* buffer);
  EFI_STATUS (*SetInfo)(EFI_FILE_PROTOCOL* self, const EFI_GUID* information_type,
                        UINTN buffer_size, void* buffer);
  EFI_STATUS (*Flush)(EFI_FILE_PROTOCOL* self);
  // Revision 2 members; the stub never calls them.
  void* OpenEx;
  // Kept as untyped pointers to preserve the size of 64. A table of the first revision ends before
  // them, so reading these four is valid only after checking Revision.
  void* ReadEx;
  void* WriteEx;
  void* FlushEx;
};
static_assert(offsetof(EFI_FILE_PROTOCOL, Open) == 8);
static_assert(offsetof(EFI_FILE_PROTOCOL, Close) == 12);
static_assert(offsetof(EFI_FILE_PROTOCOL, Read) == 20);
static_assert(offsetof(EFI_FILE_PROTOCOL, GetInfo) == 36);
static_assert(offsetof(EFI_FILE_PROTOCOL, Flush) == 44);
static_assert(sizeof(EFI_FILE_PROTOCOL) == 64);

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  alignas(8) uint64_t Revision;
  EFI_STATUS (*OpenVolume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* self, EFI_FILE_PROTOCOL** root);
};
static_assert(offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume) == 8);
static_assert(sizeof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL) == 16);

// The file information record; the file name (UTF-16, NUL-terminated)
// follows directly at offset 80, within Size bytes.
struct EFI_FILE_INFO {
  // Size is the length of this record with its name, while FileSize is the length of the file's
  // contents. Buffers for the contents must be sized from FileSize.
  alignas(8) uint64_t Size;
  alignas(8) uint64_t FileSize;
  alignas(8) uint64_t PhysicalSize;
  EFI_TIME CreateTime;
  EFI_TIME LastAccessTime;
  EFI_TIME ModificationTime;
  alignas(8) uint64_t Attribute;
};
static_assert(offsetof(EFI_FILE_INFO, FileSize) == 8);
static_assert(offsetof(EFI_FILE_INFO, CreateTime) == 24);
static_assert(offsetof(EFI_FILE_INFO, ModificationTime) == 56);
static_assert(offsetof(EFI_FILE_INFO, Attribute) == 72);
static_assert(sizeof(EFI_FILE_INFO) == 80);
// Equals sizeof(EFI_FILE_INFO), since there is no padding before the name. FILE_INFO_BUFFER_BYTES
// follows from it: 80 + 256 units * 2 bytes = 592 = 0x250, room for 255 units and the NUL.
inline constexpr uint32_t EFI_FILE_INFO_NAME_OFFSET = 80;

// ---- LoadFile2 --------------------------------------------------------------

struct EFI_LOAD_FILE2_PROTOCOL {
  // Called twice: with a null buffer it returns EFI_BUFFER_TOO_SMALL and writes the size, then it
  // fills a buffer of that size. LoadFile2 requires boot_policy to be false. file_path is the part
  // left over after LocateDevicePath found the handle.
  EFI_STATUS (*LoadFile)(EFI_LOAD_FILE2_PROTOCOL* self, EFI_DEVICE_PATH_PROTOCOL* file_path,
                         BOOLEAN boot_policy, UINTN* buffer_size, void* buffer);
};
static_assert(sizeof(EFI_LOAD_FILE2_PROTOCOL) == 4);

// ---- Random numbers ---------------------------------------------------------

struct EFI_RNG_PROTOCOL {
  // algorithm_list_size is in bytes, 16 per GUID, so 48 means three algorithms. Too small a buffer
  // gives EFI_BUFFER_TOO_SMALL and the size needed.
  EFI_STATUS (*GetInfo)(EFI_RNG_PROTOCOL* self, UINTN* algorithm_list_size,
                        EFI_GUID* algorithm_list);
  // A null algorithm asks for the firmware's default one.
  EFI_STATUS (*GetRNG)(EFI_RNG_PROTOCOL* self, const EFI_GUID* algorithm, UINTN value_length,
                       uint8_t* value);
};
static_assert(sizeof(EFI_RNG_PROTOCOL) == 8 && offsetof(EFI_RNG_PROTOCOL, GetRNG) == 4);

// ---- TCG2 (TPM 2.0) ---------------------------------------------------------

inline constexpr uint32_t EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 0x1;
// The two formats lay out their entries differently, so the format requested from GetEventLog also
// decides how the log must be parsed. They are separate bits because a capability report can name
// both.
inline constexpr uint32_t EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 0x2;

struct EFI_TCG2_PROTOCOL {
  EFI_STATUS (*GetCapability)(EFI_TCG2_PROTOCOL* self, void* capability);
  // Returns the address of the first entry and of the start of the last one, not the end of the
  // log. To get the total size, the last entry has to be parsed and its own length added. An empty
  // log gives 0 for the last entry.
  EFI_STATUS (*GetEventLog)(EFI_TCG2_PROTOCOL* self, uint32_t event_log_format,
                            EFI_PHYSICAL_ADDRESS* event_log_location,
                            EFI_PHYSICAL_ADDRESS* event_log_last_entry,
                            BOOLEAN* event_log_truncated);
  // data_to_hash is a 64-bit physical address, not a pointer, so a pointer must be widened without
  // sign extension. The event argument is untyped here, and the compiler can't check its layout.
  EFI_STATUS (*HashLogExtendEvent)(EFI_TCG2_PROTOCOL* self, uint64_t flags,
                                   EFI_PHYSICAL_ADDRESS data_to_hash, uint64_t data_to_hash_len,
                                   void* event);
  EFI_STATUS (*SubmitCommand)(EFI_TCG2_PROTOCOL* self, uint32_t input_block_size,
                              uint8_t* input_block, uint32_t output_block_size,
                              uint8_t* output_block);
  EFI_STATUS (*GetActivePcrBanks)(EFI_TCG2_PROTOCOL* self, uint32_t* active_pcr_banks);
  EFI_STATUS (*SetActivePcrBanks)(EFI_TCG2_PROTOCOL* self, uint32_t active_pcr_banks);
  EFI_STATUS (*GetResultOfSetActivePcrBanks)(EFI_TCG2_PROTOCOL* self,
                                             uint32_t* operation_present, uint32_t* response);
};
static_assert(sizeof(EFI_TCG2_PROTOCOL) == 28 && offsetof(EFI_TCG2_PROTOCOL, GetEventLog) == 4);

// The final events table: its events (format 2) follow from offset 16.
struct EFI_TCG2_FINAL_EVENTS_TABLE {
  alignas(8) uint64_t Version;
  // Entries vary in length, so the last is reached only by parsing the ones before it. The
  // firmware adds events logged after GetEventLog was first called, so a count read earlier may be
  // out of date.
  alignas(8) uint64_t NumberOfEvents;
};
static_assert(sizeof(EFI_TCG2_FINAL_EVENTS_TABLE) == 16);

// ---- PCI I/O ----------------------------------------------------------------

// Access widths (EFI_PCI_IO_PROTOCOL_WIDTH).
inline constexpr uint32_t EfiPciIoWidthUint8 = 0;
// The value is the base-2 logarithm of the access size: 1 << 1 is 2 bytes here, and 1 << 2 is 4
// bytes for Uint32.
inline constexpr uint32_t EfiPciIoWidthUint16 = 1;
inline constexpr uint32_t EfiPciIoWidthUint32 = 2;
inline constexpr uint32_t EfiPciIoWidthUint64 = 3;

struct EFI_PCI_IO_PROTOCOL;

// Access to a device's memory or I/O ranges, with offset relative to the start of the chosen BAR.
// count is in elements of the given width, so Uint32 with count 3 moves 12 bytes and the buffer
// must hold them.
struct EFI_PCI_IO_PROTOCOL_ACCESS {
  EFI_STATUS (*Read)(EFI_PCI_IO_PROTOCOL* self, uint32_t width, uint8_t bar_index,
                     uint64_t offset, UINTN count, void* buffer);
  EFI_STATUS (*Write)(EFI_PCI_IO_PROTOCOL* self, uint32_t width, uint8_t bar_index,
                      uint64_t offset, UINTN count, void* buffer);
};

// Configuration space has no BAR, and its offset is 32 bits wide instead of 64. The signature
// therefore differs from the struct above, and the two can't share one type.
struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
  EFI_STATUS (*Read)(EFI_PCI_IO_PROTOCOL* self, uint32_t width, uint32_t offset, UINTN count,
                     void* buffer);
  EFI_STATUS (*Write)(EFI_PCI_IO_PROTOCOL* self, uint32_t width, uint32_t offset, UINTN count,
                      void* buffer);
};

struct EFI_PCI_IO_PROTOCOL {
  EFI_STATUS (*PollMem)(EFI_PCI_IO_PROTOCOL* self, uint32_t width, uint8_t bar_index,
                        uint64_t offset, uint64_t mask, uint64_t value, uint64_t delay,
                        uint64_t* result);
  EFI_STATUS (*PollIo)(EFI_PCI_IO_PROTOCOL* self, uint32_t width, uint8_t bar_index,
                       uint64_t offset, uint64_t mask, uint64_t value, uint64_t delay,
                       uint64_t* result);
  // The three access structs are embedded by value, not pointed to. Each holds two function
  // pointers and takes 8 bytes, which puts Mem at 8, Io at 16 and Pci at 24. Their functions still
  // take the enclosing protocol as self.
  EFI_PCI_IO_PROTOCOL_ACCESS Mem;
  EFI_PCI_IO_PROTOCOL_ACCESS Io;
  EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
  EFI_STATUS (*CopyMem)(EFI_PCI_IO_PROTOCOL* self, uint32_t width, uint8_t dest_bar_index,
                        uint64_t dest_offset, uint8_t src_bar_index, uint64_t src_offset,
                        UINTN count);
  // number_of_bytes can come back smaller than requested, so a large transfer may need several
  // mappings. The device must use device_address, which may differ from host_address, and mapping
  // is kept for the matching Unmap.
  EFI_STATUS (*Map)(EFI_PCI_IO_PROTOCOL* self, uint32_t operation, void* host_address,
                    UINTN* number_of_bytes, EFI_PHYSICAL_ADDRESS* device_address,
                    void** mapping);
  EFI_STATUS (*Unmap)(EFI_PCI_IO_PROTOCOL* self, void* mapping);
  EFI_STATUS (*AllocateBuffer)(EFI_PCI_IO_PROTOCOL* self, uint32_t type, uint32_t memory_type,
                               UINTN pages, void** host_address, uint64_t attributes);
  EFI_STATUS (*FreeBuffer)(EFI_PCI_IO_PROTOCOL* self, UINTN pages, void* host_address);
  EFI_STATUS (*Flush)(EFI_PCI_IO_PROTOCOL* self);
  EFI_STATUS (*GetLocation)(EFI_PCI_IO_PROTOCOL* self, UINTN* segment, UINTN* bus,
                            UINTN* device, UINTN* function);
  // The operation decides whether attributes are read, set, enabled or disabled. result receives a
  // value only for the reading operations.
  EFI_STATUS (*Attributes)(EFI_PCI_IO_PROTOCOL* self, uint32_t operation, uint64_t attributes,
                           uint64_t* result);
  EFI_STATUS (*GetBarAttributes)(EFI_PCI_IO_PROTOCOL* self, uint8_t bar_index,
                                 uint64_t* supports, void** resources);
  EFI_STATUS (*SetBarAttributes)(EFI_PCI_IO_PROTOCOL* self, uint64_t attributes,
                                 uint8_t bar_index, uint64_t* offset, uint64_t* length);
  // Lands at 72 without padding, as the function pointers before it end there. RomImage ends at
  // 84, and the 8-alignment of the struct rounds the size up to 88.
  alignas(8) uint64_t RomSize;
  void* RomImage;
};
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Mem) == 8);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 24);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, CopyMem) == 32);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) == 56);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomSize) == 72);
static_assert(sizeof(EFI_PCI_IO_PROTOCOL) == 88);

// ---- Property tables --------------------------------------------------------

struct EFI_PROPERTIES_TABLE {
  uint32_t Version;
  uint32_t Length;
  // Already at offset 8 after the two 4-byte fields; the alignas fixes the struct's alignment,
  // which i386 would otherwise leave at 4.
  alignas(8) uint64_t MemoryProtectionAttribute;
};
static_assert(offsetof(EFI_PROPERTIES_TABLE, MemoryProtectionAttribute) == 8);

// The mask has one bit per runtime service, and a clear bit means the service can't be relied on
// after ExitBootServices. When firmware does not install this table, the services are taken as
// supported.
struct EFI_RT_PROPERTIES_TABLE {
  uint16_t Version;
  uint16_t Length;
  uint32_t RuntimeServicesSupported;
};
static_assert(offsetof(EFI_RT_PROPERTIES_TABLE, RuntimeServicesSupported) == 4);
// Bit 7 of RuntimeServicesSupported. For a mask of 0x7f the AND gives 0, so SetVirtualAddressMap
// must not be called, while 0xff permits it.
inline constexpr uint32_t EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP = 0x80;

// ---- The stub's handle on the firmware -------------------------------------

// Saved by the entry as its first act; every firmware call reads it anew.
extern EFI_SYSTEM_TABLE* system_table;
