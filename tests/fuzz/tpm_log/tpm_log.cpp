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
//
// The generator knows what it laid out: the identifier's algorithm list as
// its bytes hold it, where each event ends and whether the rules let it be
// measured. The table must hold exactly the log up to the end of a
// measurable last event (to its start otherwise), and the final events
// size must be the sum of the final events up to the first that cannot be
// measured.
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

// Lays out one event; true when a crypto-agile event can be measured by
// the identifier's list (`listed`, empty when the identifier is not valid):
// a digest count equal to the list's, every algorithm listed, and not type 0
// with no data.
bool event(fuzz::Reader& in, const std::vector<Pair>& listed, bool sha1, Bytes& out) {
  out.u32(in.u32());
  const uint32_t type = in.u32();
  out.u32(type);
  bool measurable = true;
  if (sha1) {
    out.fill(20, 0x33);
  } else {
    // Every digest the count declares is there.
    const uint32_t count = in.u8() % 70;
    out.u32(count);
    measurable = !listed.empty() && count == listed.size();
    for (uint32_t i = 0; i < count; ++i) {
      const uint16_t algorithm = in.u16();
      int bytes = -1;
      for (const Pair& p : listed)
        if (p.algorithm == algorithm) {
          bytes = p.bytes;
          break;
        }
      if (bytes < 0) measurable = false;
      out.u16(algorithm);
      out.fill(bytes >= 0 ? bytes : in.u8(), 0x10);
    }
  }
  const uint8_t data = in.u8();
  out.u32(data);
  out.fill(data, 0x5a);
  return measurable && !(type == 0 && data == 0);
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
  // What it lists, as its bytes say: empty when it is not a valid one.
  std::vector<Pair> id_list;
  Bytes log;
  std::vector<size_t> starts, ends;
  std::vector<bool> measurable;
  if (!sha1) {
    Bytes id;
    const char* signature = (flags & 8) ? "\x53pec ID Event02" : "\x53pec ID Event03";
    for (int i = 0; i < 16; ++i) id.u8(static_cast<uint8_t>(signature[i]));
    id.u32(0);
    id.u8(0), id.u8(2), id.u8(0), id.u8(2);
    const uint32_t n = (flags & 16) ? count_field : static_cast<uint32_t>(listed.size());
    id.u32(n);
    for (const Pair& p : listed) id.u16(p.algorithm), id.u16(p.bytes);
    id.u8(0);
    // The event is as long as it says: cut or padded to its data size.
    if (flags & 32) id.b.resize(data_size_field, 0);
    // Valid: the right signature, and a count of 1 or more whose pairs all
    // lie inside the event's data.
    if (!(flags & 8) && id.b.size() >= 28 && n != 0 && 28 + uint64_t{n} * 4 <= id.b.size())
      for (uint32_t i = 0; i < n; ++i)
        id_list.push_back({static_cast<uint16_t>(id.b[28 + 4 * i] | id.b[29 + 4 * i] << 8),
                           static_cast<uint16_t>(id.b[30 + 4 * i] | id.b[31 + 4 * i] << 8)});
    starts.push_back(0);
    log.u32(0), log.u32(3), log.fill(20, 0), log.u32(static_cast<uint32_t>(id.b.size()));
    log.b.insert(log.b.end(), id.b.begin(), id.b.end());
    ends.push_back(log.b.size());
    // Its zero digest reads as a digest count of 0, never the list's.
    measurable.push_back(false);
  }
  for (uint8_t n = in.u8() % 8; n > 0; --n) {
    starts.push_back(log.b.size());
    measurable.push_back(event(in, id_list, sha1, log));
    ends.push_back(log.b.size());
  }
  const uint8_t last_index = in.u8();

  Bytes finals;
  finals.u32(1), finals.u32(0);
  const uint8_t final_count = in.u8() % 6;
  // The table holds the events its count declares; a count with its top
  // bit set declares none.
  const uint8_t c = in.u8();
  finals.u32((c & 0x80) ? 0x80000000u | c : c % (final_count + 1u)), finals.u32(0);
  // The final events the table's count covers, up to the first that
  // cannot be measured.
  const uint32_t covered = (c & 0x80) ? 0 : c % (final_count + 1u);
  uint32_t final_expected = 0;
  bool measuring = true;
  for (uint8_t n = 0; n < final_count; ++n) {
    const size_t start = finals.b.size();
    const bool ok = event(in, id_list, false, finals);
    measuring = measuring && ok && n < covered;
    if (measuring) final_expected += static_cast<uint32_t>(finals.b.size() - start);
  }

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
  // This firmware fails no call: there is always a table.
  if (table == nullptr) fuzz::fail(NAME, "no table");
  const size_t last = last_index % starts.size();
  const uint32_t expected =
      (flags & 4) ? 0 : static_cast<uint32_t>(sha1 || measurable[last] ? ends[last] : starts[last]);
  const uint32_t log_size = le32(table);
  const uint32_t final_size = le32(table + 4);
  if (log_size != expected) fuzz::fail(NAME, "the copy is not the log as laid out");
  if (fw.pool_blocks().size() != 1 || fw.pool_blocks()[0].size != expected + 12)
    fuzz::fail(NAME, "the table is not one block of its size");
  if (table[8] != (sha1 ? 1 : 2)) fuzz::fail(NAME, "wrong log format");
  if (memcmp(table + 9, log.b.data(), expected) != 0) fuzz::fail(NAME, "the copy differs from the log");
  if (table[9 + expected] | table[10 + expected] | table[11 + expected]) fuzz::fail(NAME, "tail not zero");
  if (final_size != (sha1 || !(flags & 2) ? 0 : final_expected))
    fuzz::fail(NAME, "the final events size is not that of the measurable final events");
  return 0;
}
