// TPM event log: a snapshot of the firmware's measurement log, taken while
// boot services are still there, for the kernel proper, which can no
// longer ask the TCG2 protocol once the firmware is gone.
//
// Everything read here is firmware memory laid out by the event-log
// formats, not by this compiler: events follow one another without
// alignment, so every field is read byte by byte, little endian. Addresses
// are 32-bit; an event that would reach past the top of the address space
// cannot be measured, so no sum of firmware-given sizes may wrap.
#include "uefi/tpm_log.h"

#include "lib/cstring.h"
#include "uefi/console/console.h"
#include "uefi/cpu_state.h"

namespace {

constexpr uint64_t ADDRESS_SPACE = 1ull << 32;

// Format 1 event (TCG_PCR_EVENT): index, type, SHA-1 digest, data size, data.
constexpr uint32_t PCR_EVENT_TYPE = 4;
constexpr uint32_t PCR_EVENT_DIGEST = 8;
constexpr uint32_t PCR_EVENT_DIGEST_BYTES = 20;
constexpr uint32_t PCR_EVENT_DATA_SIZE = 28;
constexpr uint32_t PCR_EVENT_HEADER_BYTES = 32;

// The algorithm-list event: a format 1 event whose data names the algorithms
// (and their digest sizes) that every later crypto-agile event carries.
constexpr uint32_t EV_NO_ACTION = 3;
constexpr uint32_t ID_EVENT_SIGNATURE = 32;
constexpr char ID_EVENT_SIGNATURE_TEXT[16] = {'S', 'p', 'e', 'c', ' ', 'I', 'D', ' ', 'E',
                                              'v', 'e', 'n', 't', '0', '3', '\0'};
constexpr uint32_t ID_EVENT_ALGORITHM_COUNT = 56;
constexpr uint32_t ID_EVENT_ALGORITHMS = 60;
constexpr uint32_t ID_EVENT_ALGORITHM_BYTES = 4;  // u16 identifier, u16 digest size

// Format 2 event (TCG_PCR_EVENT2): index, type, digest count, digests.
constexpr uint32_t PCR_EVENT2_DIGEST_COUNT = 8;
constexpr uint32_t PCR_EVENT2_DIGESTS = 12;

constexpr uint32_t FINAL_EVENTS_COUNT = 8;  // low word of NumberOfEvents
constexpr uint32_t FINAL_EVENTS_FIRST = 16;

const uint8_t* at(uint32_t address) { return reinterpret_cast<const uint8_t*>(address); }
uint32_t address_of(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

uint16_t load_u16(uint32_t address) {
  const uint8_t* p = at(address);
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint32_t load_u32(uint32_t address) {
  const uint8_t* p = at(address);
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
void store_u32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// True when `bytes` more from `address` still lie in the address space.
bool fits(uint32_t address, uint64_t bytes) { return address + bytes <= ADDRESS_SPACE; }

// Moves *p on by `bytes`, refusing a step past the top of the address space.
bool advance(uint32_t* p, uint32_t bytes) {
  if (!fits(*p, bytes)) return false;
  *p += bytes;
  return true;
}

bool is_id_event(uint32_t s) {
  if (!fits(s, ID_EVENT_ALGORITHMS)) return false;
  if (load_u32(s) != 0 || load_u32(s + PCR_EVENT_TYPE) != EV_NO_ACTION) return false;
  for (uint32_t i = 0; i < PCR_EVENT_DIGEST_BYTES; ++i)
    if (at(s + PCR_EVENT_DIGEST)[i] != 0) return false;
  // The signature and the count lie inside the event's own data too: an
  // event that ends before them may be the whole log.
  const uint64_t data_end = uint64_t{PCR_EVENT_HEADER_BYTES} + load_u32(s + PCR_EVENT_DATA_SIZE);
  if (data_end < ID_EVENT_ALGORITHMS) return false;
  for (uint32_t i = 0; i < sizeof ID_EVENT_SIGNATURE_TEXT; ++i)
    if (at(s + ID_EVENT_SIGNATURE)[i] != static_cast<uint8_t>(ID_EVENT_SIGNATURE_TEXT[i])) return false;
  const uint32_t n = load_u32(s + ID_EVENT_ALGORITHM_COUNT);
  // The list lies inside the event's own data: a count beyond it would send
  // every digest lookup past the event, and past the log.
  const uint64_t list_end = ID_EVENT_ALGORITHMS + uint64_t{n} * ID_EVENT_ALGORITHM_BYTES;
  return n != 0 && list_end <= data_end && fits(s, list_end);
}

// The digest size the algorithm-list event at s gives for the first of its n
// pairs with this algorithm; false when it lists no such algorithm.
bool digest_size(uint32_t s, uint32_t n, uint16_t algorithm, uint32_t* size) {
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t pair = s + ID_EVENT_ALGORITHMS + uint64_t{i} * ID_EVENT_ALGORITHM_BYTES;
    if (pair + ID_EVENT_ALGORITHM_BYTES > ADDRESS_SPACE) return false;
    const uint32_t p = static_cast<uint32_t>(pair);
    if (load_u16(p) == algorithm) {
      *size = load_u16(p + 2);
      return true;
    }
  }
  return false;
}

}  // namespace

uint32_t measure_crypto_agile_event(const void* event, const void* id_event) {
  const uint32_t s = address_of(id_event);
  if (!is_id_event(s)) return 0;
  const uint32_t n = load_u32(s + ID_EVENT_ALGORITHM_COUNT);

  const uint32_t e = address_of(event);
  if (!fits(e, PCR_EVENT2_DIGESTS) || load_u32(e + PCR_EVENT2_DIGEST_COUNT) != n) return 0;

  uint32_t p = e + PCR_EVENT2_DIGESTS;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t algorithm_at = p;
    if (!advance(&p, 2)) return 0;
    uint32_t size = 0;
    if (!digest_size(s, n, load_u16(algorithm_at), &size) || !advance(&p, size)) return 0;
  }

  const uint32_t data_size_at = p;
  if (!advance(&p, 4)) return 0;
  const uint32_t data_size = load_u32(data_size_at);
  if (load_u32(e + PCR_EVENT_TYPE) == 0 && data_size == 0) return 0;
  if (!advance(&p, data_size)) return 0;
  return p - e;
}

namespace {

// Bytes of crypto-agile events the final events table holds right now:
// the sum over its events up to the first one that cannot be measured.
uint32_t final_events_bytes(uint32_t log) {
  const void* table = find_configuration_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID);
  if (table == nullptr) return 0;
  const uint32_t t = address_of(table);
  // Only the low word counts, read as signed: a count with its top bit set
  // is no count at all.
  const int32_t count = static_cast<int32_t>(load_u32(t + FINAL_EVENTS_COUNT));
  uint32_t total = 0;
  for (int32_t i = 0; i < count; ++i) {
    const uint64_t event = uint64_t{t} + FINAL_EVENTS_FIRST + total;
    if (event >= ADDRESS_SPACE) break;
    const uint32_t size = measure_crypto_agile_event(at(static_cast<uint32_t>(event)), at(log));
    // The position would not move, so every further round measures the
    // same event again: nothing more can be added.
    if (size == 0) break;
    total += size;
  }
  return total;
}

}  // namespace

void copy_tpm_event_log() {
  EFI_BOOT_SERVICES* boot = system_table->BootServices;
  void* interface = nullptr;
  if (boot->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, &interface) != EFI_SUCCESS ||
      interface == nullptr)
    return;
  EFI_TCG2_PROTOCOL* tcg2 = static_cast<EFI_TCG2_PROTOCOL*>(interface);

  // The crypto-agile log is preferred; firmware that only keeps the SHA-1
  // log answers the first request with an error or without a log.
  EFI_PHYSICAL_ADDRESS location = 0, last_entry = 0;
  BOOLEAN truncated = 0;
  uint8_t format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
  EFI_STATUS status = tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location,
                                        &last_entry, &truncated);
  if (status != EFI_SUCCESS || location == 0) {
    location = 0;
    last_entry = 0;
    status = tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, &location, &last_entry,
                               &truncated);
    if (status != EFI_SUCCESS || location == 0) return;
    format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
  }
  // A log this stub cannot address is left to the firmware.
  if (location >= ADDRESS_SPACE || last_entry >= ADDRESS_SPACE) return;
  const uint32_t log = static_cast<uint32_t>(location);
  const uint32_t last = static_cast<uint32_t>(last_entry);

  uint32_t log_size = 0;
  if (last != 0) {
    // A last entry before the log's start describes no log at all.
    if (last < log) return;
    uint32_t last_size;
    if (format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2) {
      if (!fits(last, PCR_EVENT_HEADER_BYTES)) return;
      const uint64_t size = uint64_t{PCR_EVENT_HEADER_BYTES} + load_u32(last + PCR_EVENT_DATA_SIZE);
      if (!fits(last, size)) return;
      last_size = static_cast<uint32_t>(size);
    } else {
      // An unmeasurable last event is left out: the copy ends where it begins.
      last_size = measure_crypto_agile_event(at(last), at(log));
    }
    // last + last_size lies in the address space, so this cannot wrap.
    log_size = (last - log) + last_size;
  }
  // The pool request must not wrap to a small block that the copy overruns.
  if (log_size > UINT32_MAX - EVENT_LOG_TABLE_EXTRA_BYTES) return;
  const uint32_t table_bytes = log_size + EVENT_LOG_TABLE_EXTRA_BYTES;

  void* block = nullptr;
  if (boot->AllocatePool(EfiLoaderData, table_bytes, &block) != EFI_SUCCESS) {
    stub_print("\x01" "3ERROR: Unable to allocate memory for event log\n");
    return;
  }

  const uint32_t final_size =
      format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 ? final_events_bytes(log) : 0;

  uint8_t* table = static_cast<uint8_t*>(block);
  memset(table, 0, table_bytes);
  store_u32(table + EVENT_LOG_TABLE_LOG_SIZE, log_size);
  store_u32(table + EVENT_LOG_TABLE_FINAL_EVENTS_SIZE, final_size);
  table[EVENT_LOG_TABLE_LOG_FORMAT] = format;
  if (log_size != 0) memcpy(table + EVENT_LOG_TABLE_LOG_BYTES, at(log), log_size);

  if (boot->InstallConfigurationTable(&MOVRA_TPM_EVENT_LOG_TABLE_GUID, table) != EFI_SUCCESS)
    boot->FreePool(table);
}
