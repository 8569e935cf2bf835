// The TPM event log copy over logs that a firmware lays out as the input
// says. The firmware is consistent in one way only: its memory holds
// every byte its events declare (each event is exactly its declared size,
// one after the other in one heap block, the final events in another).
// Field values, counts, algorithm lists and sizes are otherwise free.
//
// Input (missing bytes are zeros):
//   flags: bit 0 SHA-1 log only, bit 1 a final events table, bit 2 no last
//     entry, bit 3 a wrong identifier signature, bit 4 the identifier's
//     algorithm count from the input, bit 5 its data size from the input;
//   identifier: listed pairs (% 6), each algorithm u16 and digest size u8,
//     then the count u32 and data size u16 (used under bits 4 and 5);
//   events of the log: count (% 8), each as below; last entry index;
//   final events: count (% 6), the table's count byte (at most the count, or
//     with its top bit set), each event.
// An event: PCR u32, type u32, digest count (% 70), per digest an
// algorithm u16 and (when the identifier lists none such) a size byte, then
// a data size byte.
#include <string.h>

#include <memory>
#include <vector>

#include "tests/fuzz/fuzz_common.h"
#include "tests/host/support/road_globals.h"
#include "uefi/tpm_log.h"

namespace {

constexpr const char* NAME = "tpm_log";

struct Bytes {
  std::vector<uint8_t> b;
  void u8(uint8_t v) { b.push_back(v); }
  void u16(uint16_t v) { u8(v & 0xff), u8(v >> 8); }
  void u32(uint32_t v) { u16(v & 0xffff), u16(v >> 16); }
  void fill(size_t n, uint8_t v) { b.insert(b.end(), n, v); }
};

struct Pair {
  uint16_t algorithm;
  uint16_t bytes;
};

void event(fuzz::Reader& in, const std::vector<Pair>& listed, bool sha1, Bytes& out) {
  out.u32(in.u32());
  out.u32(in.u32());
  if (sha1) {
    out.fill(20, 0x33);
  } else {
    // Every digest the count declares is there.
    const uint32_t count = in.u8() % 70;
    out.u32(count);
    for (uint32_t i = 0; i < count; ++i) {
      const uint16_t algorithm = in.u16();
      int bytes = -1;
      for (const Pair& p : listed)
        if (p.algorithm == algorithm) {
          bytes = p.bytes;
          break;
        }
      out.u16(algorithm);
      out.fill(bytes >= 0 ? bytes : in.u8(), 0x10);
    }
  }
  const uint8_t data = in.u8();
  out.u32(data);
  out.fill(data, 0x5a);
}

struct FakeTcg2 {
  EFI_TCG2_PROTOCOL protocol{};
  bool sha1_only = false;
  uint64_t location = 0, last = 0;
  static EFI_STATUS get_event_log(EFI_TCG2_PROTOCOL* self, uint32_t format,
                                  EFI_PHYSICAL_ADDRESS* location, EFI_PHYSICAL_ADDRESS* last,
                                  BOOLEAN* truncated) {
    FakeTcg2* t = reinterpret_cast<FakeTcg2*>(self);
    if (format != (t->sha1_only ? EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 : EFI_TCG2_EVENT_LOG_FORMAT_TCG_2))
      return EFI_INVALID_PARAMETER;
    *location = t->location;
    *last = t->last;
    *truncated = 0;
    return EFI_SUCCESS;
  }
};

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Reader in{data, size};
  const uint8_t flags = in.u8();
  const bool sha1 = flags & 1;

  std::vector<Pair> listed;
  for (uint8_t n = in.u8() % 6; n > 0; --n) {
    const uint16_t algorithm = in.u16();
    listed.push_back({algorithm, in.u8()});
  }
  const uint32_t count_field = in.u32();
  const uint16_t data_size_field = in.u16();

  // The identifier event opens a crypto-agile log; a SHA-1 log has none.
  Bytes log;
  std::vector<size_t> starts;
  if (!sha1) {
    Bytes id;
    const char* signature = (flags & 8) ? "\x53pec ID Event02" : "\x53pec ID Event03";
    for (int i = 0; i < 16; ++i) id.u8(static_cast<uint8_t>(signature[i]));
    id.u32(0);
    id.u8(0), id.u8(2), id.u8(0), id.u8(2);
    id.u32((flags & 16) ? count_field : static_cast<uint32_t>(listed.size()));
    for (const Pair& p : listed) id.u16(p.algorithm), id.u16(p.bytes);
    id.u8(0);
    // The event is as long as it says: cut or padded to its data size.
    if (flags & 32) id.b.resize(data_size_field, 0);
    starts.push_back(0);
    log.u32(0), log.u32(3), log.fill(20, 0), log.u32(static_cast<uint32_t>(id.b.size()));
    log.b.insert(log.b.end(), id.b.begin(), id.b.end());
  }
  for (uint8_t n = in.u8() % 8; n > 0; --n) {
    starts.push_back(log.b.size());
    event(in, listed, sha1, log);
  }
  const uint8_t last_index = in.u8();

  Bytes finals;
  finals.u32(1), finals.u32(0);
  const uint8_t final_count = in.u8() % 6;
  // The table holds the events its count declares; a count with its top
  // bit set declares none.
  const uint8_t c = in.u8();
  finals.u32((c & 0x80) ? 0x80000000u | c : c % (final_count + 1u)), finals.u32(0);
  for (uint8_t n = final_count; n > 0; --n) event(in, listed, false, finals);

  std::unique_ptr<uint8_t[]> log_block(new uint8_t[log.b.size() ? log.b.size() : 1]);
  if (!log.b.empty()) memcpy(log_block.get(), log.b.data(), log.b.size());
  std::unique_ptr<uint8_t[]> finals_block(new uint8_t[finals.b.size()]);
  memcpy(finals_block.get(), finals.b.data(), finals.b.size());

  reset_road_globals();
  fake::Options o;
  o.ram_bytes = 1u << 20;
  fake::FakeFirmware fw(o);
  FakeTcg2 tcg2;
  tcg2.protocol.GetEventLog = FakeTcg2::get_event_log;
  tcg2.sha1_only = sha1;
  // An empty log has no first event to point at.
  if (starts.empty()) return 0;
  tcg2.location = reinterpret_cast<uintptr_t>(log_block.get());
  tcg2.last = (flags & 4) ? 0 : tcg2.location + starts[last_index % starts.size()];
  fw.install_protocol(fw.add_handle(), EFI_TCG2_PROTOCOL_GUID, &tcg2.protocol);
  if (flags & 2) fw.add_configuration_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, finals_block.get());

  copy_tpm_event_log();
  fuzz::check_books(NAME, fw);

  const uint8_t* table = static_cast<const uint8_t*>(fw.configuration_table(MOVRA_TPM_EVENT_LOG_TABLE_GUID));
  if (table == nullptr) {
    if (!fw.pool_blocks().empty()) fuzz::fail(NAME, "pool left without a table");
    return 0;
  }
  const uint32_t log_size = le32(table);
  const uint32_t final_size = le32(table + 4);
  if (log_size > log.b.size()) fuzz::fail(NAME, "the copy is longer than the log");
  if (fw.pool_blocks().size() != 1 || fw.pool_blocks()[0].size != log_size + 12)
    fuzz::fail(NAME, "the table is not one block of its size");
  if (table[8] != (sha1 ? 1 : 2)) fuzz::fail(NAME, "wrong log format");
  if (memcmp(table + 9, log.b.data(), log_size) != 0) fuzz::fail(NAME, "the copy differs from the log");
  if (table[9 + log_size] | table[10 + log_size] | table[11 + log_size]) fuzz::fail(NAME, "tail not zero");
  if (sha1 || !(flags & 2) ? final_size != 0 : final_size > finals.b.size() - 16)
    fuzz::fail(NAME, "final events size beyond the final events");
  return 0;
}
