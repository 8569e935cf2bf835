// The TPM event log copy: measuring crypto-agile events, choosing the log
// format, the final events count, and the table the kernel proper gets.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/host/support/fake_firmware.h"
#include "uefi/tpm_log.h"

namespace {

using fake::FakeFirmware;
using fake::Service;

constexpr uint16_t SHA1 = 0x0004, SHA256 = 0x000b, SM3 = 0x0012;

// Little-endian byte builder for firmware structures.
struct Bytes {
  std::vector<uint8_t> b;
  Bytes& u8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  Bytes& u16(uint16_t v) { return u8(v & 0xff).u8(v >> 8); }
  Bytes& u32(uint32_t v) { return u16(v & 0xffff).u16(v >> 16); }
  Bytes& u64(uint64_t v) { return u32(static_cast<uint32_t>(v)).u32(static_cast<uint32_t>(v >> 32)); }
  Bytes& fill(size_t n, uint8_t v) {
    b.insert(b.end(), n, v);
    return *this;
  }
  Bytes& raw(const std::vector<uint8_t>& more) {
    b.insert(b.end(), more.begin(), more.end());
    return *this;
  }
  size_t size() const { return b.size(); }
};

struct Algorithm {
  uint16_t id, digest_bytes;
};

// The algorithm-list event that opens a crypto-agile log; `vendor_byte`
// ends its data with an empty vendor information.
std::vector<uint8_t> id_event(const std::vector<Algorithm>& algorithms,
                              const char* signature = "\x53pec ID Event03",
                              bool vendor_byte = true) {
  Bytes data;
  std::string sig(signature);
  sig.resize(16, '\0');
  for (char c : sig) data.u8(static_cast<uint8_t>(c));
  data.u32(0);                      // platform class
  data.u8(0).u8(2).u8(0).u8(2);     // version minor, major, errata, UINTN size
  data.u32(static_cast<uint32_t>(algorithms.size()));
  for (const Algorithm& a : algorithms) data.u16(a.id).u16(a.digest_bytes);
  if (vendor_byte) data.u8(0);
  Bytes event;
  event.u32(0).u32(3).fill(20, 0).u32(static_cast<uint32_t>(data.size())).raw(data.b);
  return event.b;
}

// An algorithm-list event whose count field says `count`, whatever it lists.
std::vector<uint8_t> id_event_claiming(uint32_t count, const std::vector<Algorithm>& algorithms,
                                       bool vendor_byte = true) {
  std::vector<uint8_t> e = id_event(algorithms, "\x53pec ID Event03", vendor_byte);
  for (int i = 0; i < 4; ++i) e[56 + i] = static_cast<uint8_t>(count >> (8 * i));
  return e;
}

struct Digest {
  uint16_t id;
  uint32_t bytes;
};

// A crypto-agile event; `count` overrides the digest count field.
std::vector<uint8_t> agile_event(uint32_t type, const std::vector<Digest>& digests,
                                 uint32_t data_bytes, int64_t count = -1) {
  Bytes e;
  e.u32(4).u32(type).u32(count < 0 ? static_cast<uint32_t>(digests.size()) : static_cast<uint32_t>(count));
  uint8_t v = 0x10;
  for (const Digest& d : digests) e.u16(d.id).fill(d.bytes, v++);
  e.u32(data_bytes).fill(data_bytes, 0x5a);
  return e.b;
}

// A SHA-1 log event; `declared` overrides the data size field.
std::vector<uint8_t> sha1_event(uint32_t data_bytes, int64_t declared = -1) {
  Bytes e;
  e.u32(0).u32(8).fill(20, 0x33)
      .u32(declared < 0 ? data_bytes : static_cast<uint32_t>(declared)).fill(data_bytes, 0x44);
  return e.b;
}

const std::vector<Algorithm> sha1_sha256 = {{SHA1, 20}, {SHA256, 32}};
const std::vector<Digest> both = {{SHA1, 20}, {SHA256, 32}};

// Firmware memory: events one after the other from an odd address, so that
// no field sits where its type would be aligned.
struct Memory {
  std::vector<uint8_t> storage;
  std::vector<size_t> starts;  // offset of each event within the log
  explicit Memory(const std::vector<std::vector<uint8_t>>& events) {
    storage.push_back(0xee);
    for (const auto& e : events) {
      starts.push_back(storage.size() - 1);
      storage.insert(storage.end(), e.begin(), e.end());
    }
    storage.push_back(0xee);
  }
  const uint8_t* log() const { return storage.data() + 1; }
  const uint8_t* event(size_t i) const { return log() + starts[i]; }
  uint64_t address(size_t i) const { return reinterpret_cast<uintptr_t>(event(i)); }
  uint64_t location() const { return reinterpret_cast<uintptr_t>(log()); }
  size_t bytes() const { return storage.size() - 2; }
};

// ---- measure_crypto_agile_event ------------------------------------------------------

TEST(MeasureCryptoAgileEvent, SizesAndRefusals) {
  const struct {
    const char* what;
    std::vector<uint8_t> id_ev;
    std::vector<uint8_t> event;
    uint32_t expected;
  } cases[] = {
      {"both digests, 10 data bytes", id_event(sha1_sha256), agile_event(1, both, 10), 82},
      {"type 0 with data", id_event(sha1_sha256), agile_event(0, both, 3), 12 + 22 + 34 + 4 + 3},
      {"data size 0 of a typed event", id_event(sha1_sha256), agile_event(7, both, 0), 72},
      {"digests in another order", id_event(sha1_sha256),
       agile_event(1, {{SHA256, 32}, {SHA1, 20}}, 1), 73},
      {"first pair of a repeated identifier counts", id_event({{SHA1, 20}, {SHA1, 48}}),
       agile_event(1, {{SHA1, 20}, {SHA1, 20}}, 0), 12 + 44 + 4},
      {"type 0 without data", id_event(sha1_sha256), agile_event(0, both, 0), 0},
      {"algorithm the list lacks", id_event(sha1_sha256),
       agile_event(1, {{SHA1, 20}, {SM3, 32}}, 10), 0},
      // Without digest bytes after the unlisted identifier, the event would
      // measure as 12 + 22 + 2 + 4 + 10 bytes if its size were taken as 0.
      {"unlisted algorithm without digest bytes", id_event(sha1_sha256),
       agile_event(1, {{SHA1, 20}, {SM3, 0}}, 10), 0},
      {"fewer digests than listed", id_event(sha1_sha256), agile_event(1, {{SHA1, 20}}, 10), 0},
      {"more digests than listed", id_event({{SHA1, 20}}), agile_event(1, both, 10), 0},
      {"signature differs", id_event(sha1_sha256, "\x53pec ID Event02"), agile_event(1, both, 10),
       0},
      {"no algorithms listed", id_event({}), agile_event(1, {}, 10), 0},
      // The count claims more pairs than the event's data holds: looking up
      // an algorithm the list lacks would walk on past the log.
      {"count beyond the event's data", id_event_claiming(64, {{SHA1, 20}}),
       agile_event(1, {{SM3, 0}}, 0, 64), 0},
      {"list that fills the data exactly", id_event(sha1_sha256, "\x53pec ID Event03", false),
       agile_event(1, both, 10), 82},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Memory m({c.id_ev, c.event});
    EXPECT_EQ(measure_crypto_agile_event(m.event(1), m.event(0)), c.expected);
  }
}

TEST(MeasureCryptoAgileEvent, AlgorithmListEndsWithTheEventData) {
  // One pair more than the data holds, and right behind the event bytes
  // that read as that pair: only the bound keeps them out of the list.
  const std::vector<uint8_t> sm3_pair = {0x12, 0x00, 0x00, 0x00};
  const std::vector<uint8_t> event = agile_event(1, {{SHA1, 20}, {SHA256, 32}, {SM3, 0}}, 10);
  Memory over({id_event_claiming(3, sha1_sha256, false), sm3_pair, event});
  EXPECT_EQ(measure_crypto_agile_event(over.event(2), over.event(0)), 0u);
  // Listed inside the data, the same pair counts.
  Memory inside({id_event({{SHA1, 20}, {SHA256, 32}, {SM3, 0}}, "\x53pec ID Event03", false),
                 event});
  EXPECT_EQ(measure_crypto_agile_event(inside.event(1), inside.event(0)), 12u + 22 + 34 + 2 + 14);
}

TEST(MeasureCryptoAgileEvent, IdEventMustBeExact) {
  const std::vector<uint8_t> good = id_event(sha1_sha256);
  const std::vector<uint8_t> event = agile_event(1, both, 10);
  {
    Memory m({good, event});
    ASSERT_EQ(measure_crypto_agile_event(m.event(1), m.event(0)), 82u);
  }
  // PCR index, event type, any digest byte, the signature's NUL.
  for (size_t at : {size_t{0}, size_t{4}, size_t{8}, size_t{27}, size_t{47}}) {
    SCOPED_TRACE(at);
    std::vector<uint8_t> bad = good;
    bad[at] ^= 1;
    Memory m({bad, event});
    EXPECT_EQ(measure_crypto_agile_event(m.event(1), m.event(0)), 0u);
  }
}

TEST(MeasureCryptoAgileEvent, IdEventShorterThanItsFieldsIsNoIdEvent) {
  // Each one alone in a block of exactly its declared bytes, so that a read
  // of its signature or count beyond them is an overrun.
  const std::vector<uint8_t> event = agile_event(1, both, 10);
  for (uint32_t data_bytes : {0u, 12u, 27u}) {
    SCOPED_TRACE(data_bytes);
    std::vector<uint8_t> id = id_event(sha1_sha256);
    id.resize(32 + data_bytes);
    for (int i = 0; i < 4; ++i) id[28 + i] = static_cast<uint8_t>(data_bytes >> (8 * i));
    std::unique_ptr<uint8_t[]> block(new uint8_t[id.size()]);
    std::copy(id.begin(), id.end(), block.get());
    EXPECT_EQ(measure_crypto_agile_event(event.data(), block.get()), 0u);
  }
}

TEST(MeasureCryptoAgileEvent, NoEventEndsPastTheAddressSpace) {
  // A data size that would carry the end past 4 GiB cannot be measured (a
  // wrapped sum would report a small, wrong size).
  std::vector<uint8_t> event = agile_event(1, both, 0);
  for (uint32_t data_size : {0xffffffffu, 0xfffffff0u}) {
    SCOPED_TRACE(data_size);
    std::vector<uint8_t> e = event;
    const size_t at = e.size() - 4;
    for (int i = 0; i < 4; ++i) e[at + i] = static_cast<uint8_t>(data_size >> (8 * i));
    Memory m({id_event(sha1_sha256), e});
    EXPECT_EQ(measure_crypto_agile_event(m.event(1), m.event(0)), 0u);
  }
}

TEST(MeasureCryptoAgileEvent, EventEndingExactlyAtTheTopOfTheAddressSpace) {
  // Only the fields before the data are read, so the data may claim every
  // byte up to 4 GiB: the last address there is, not one past it.
  Memory m({id_event(sha1_sha256), agile_event(1, both, 0)});
  const uint32_t e = static_cast<uint32_t>(m.address(1));
  const uint32_t header = static_cast<uint32_t>(agile_event(1, both, 0).size());
  const uint32_t data = static_cast<uint32_t>((1ull << 32) - e - header);
  uint8_t* size_field = m.storage.data() + 1 + m.starts[1] + header - 4;
  for (int i = 0; i < 4; ++i) size_field[i] = static_cast<uint8_t>(data >> (8 * i));
  EXPECT_EQ(measure_crypto_agile_event(m.event(1), m.event(0)), static_cast<uint32_t>(0u - e));
}

TEST(MeasureCryptoAgileEvent, DigestLookupStopsAtTheListsLastPair) {
  // The list fills the event's data exactly, and the event that follows
  // begins with bytes that read as a SHA-1 pair of size 0 (PCR index 4):
  // a lookup one pair too far finds the digest the list lacks.
  Memory m({id_event({{SHA256, 32}}, "\x53pec ID Event03", false),
            agile_event(1, {{SHA1, 0}}, 10)});
  EXPECT_EQ(measure_crypto_agile_event(m.event(1), m.event(0)), 0u);
}

// ---- copy_tpm_event_log --------------------------------------------------------------

struct Answer {
  EFI_STATUS status = EFI_UNSUPPORTED;
  uint64_t location = 0, last = 0;
};

// A TCG2 protocol whose GetEventLog answers per format as scripted.
struct FakeTcg2 {
  EFI_TCG2_PROTOCOL protocol{};
  Answer format1, format2;
  std::vector<uint32_t> formats;                       // asked, in order
  std::vector<std::pair<uint64_t, uint64_t>> handed;  // outputs as received

  FakeTcg2() { protocol.GetEventLog = get_event_log; }
  static EFI_STATUS get_event_log(EFI_TCG2_PROTOCOL* self, uint32_t format,
                                  EFI_PHYSICAL_ADDRESS* location, EFI_PHYSICAL_ADDRESS* last,
                                  BOOLEAN* truncated) {
    FakeTcg2* t = reinterpret_cast<FakeTcg2*>(self);
    t->formats.push_back(format);
    t->handed.push_back({*location, *last});
    const Answer* a = format == 1 ? &t->format1 : format == 2 ? &t->format2 : nullptr;
    if (a == nullptr) return EFI_INVALID_PARAMETER;
    if (a->status == EFI_SUCCESS) {
      *location = a->location;
      *last = a->last;
      *truncated = 0;
    }
    return a->status;
  }
};

struct Table {
  uint32_t log_size = 0, final_events_size = 0, block_bytes = 0, block_type = 0;
  uint8_t format = 0;
  std::vector<uint8_t> log, tail;
};

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }

// The installed table, which must be exactly one pool block of its size.
Table installed(FakeFirmware& fw) {
  Table t;
  const uint8_t* p = static_cast<const uint8_t*>(fw.configuration_table(MOVRA_TPM_EVENT_LOG_TABLE_GUID));
  if (p == nullptr) {
    ADD_FAILURE() << "no event log table";
    return t;
  }
  t.log_size = le32(p);
  t.final_events_size = le32(p + 4);
  t.format = p[8];
  t.log.assign(p + 9, p + 9 + t.log_size);
  t.tail.assign(p + 9 + t.log_size, p + 12 + t.log_size);
  for (const fake::PoolBlock& b : fw.pool_blocks())
    if (b.address == p) {
      t.block_bytes = b.size;
      t.block_type = b.type;
    }
  return t;
}

// A fake firmware that offers the scripted TCG2 protocol.
struct Rig {
  FakeFirmware fw;
  FakeTcg2 tcg2;
  Rig() { fw.install_protocol(fw.add_handle(), EFI_TCG2_PROTOCOL_GUID, &tcg2.protocol); }
  ~Rig() {
    for (const std::string& p : fw.problems()) ADD_FAILURE() << p;
  }
  void expect_no_table() {
    EXPECT_EQ(fw.configuration_table(MOVRA_TPM_EVENT_LOG_TABLE_GUID), nullptr);
    EXPECT_TRUE(fw.pool_blocks().empty());
  }
};

// A final events table with its events packed from offset 16.
std::vector<uint8_t> final_events(uint64_t number, const std::vector<std::vector<uint8_t>>& events) {
  Bytes t;
  t.u64(1).u64(number);
  for (const auto& e : events) t.raw(e);
  return t.b;
}

TEST(CopyTpmEventLog, NoProtocolNoTable) {
  FakeFirmware fw;
  copy_tpm_event_log();
  EXPECT_EQ(fw.calls(Service::LocateProtocol), 1u);
  EXPECT_EQ(fw.calls(Service::AllocatePool), 0u);
  EXPECT_TRUE(fw.output().empty());
  EXPECT_EQ(fw.configuration_table_count(), 0u);
  EXPECT_TRUE(fw.problems().empty());
}

TEST(CopyTpmEventLog, NullInterfaceIsNoProtocol) {
  FakeFirmware fw;
  fw.install_protocol(fw.add_handle(), EFI_TCG2_PROTOCOL_GUID, nullptr);
  copy_tpm_event_log();
  EXPECT_EQ(fw.calls(Service::LocateProtocol), 1u);
  EXPECT_EQ(fw.calls(Service::AllocatePool), 0u);
  EXPECT_EQ(fw.configuration_table_count(), 0u);
  EXPECT_TRUE(fw.problems().empty());
}

TEST(CopyTpmEventLog, CryptoAgileLogWithFinalEvents) {
  Rig r;
  Memory m({id_event(sha1_sha256), agile_event(1, both, 10), agile_event(5, both, 3)});
  r.tcg2.format2 = {EFI_SUCCESS, m.location(), m.address(2)};
  r.tcg2.format1 = {EFI_SUCCESS, 0x1234, 0x1234};  // must not be asked
  // The final events take their digest sizes from the log's algorithm-list event.
  std::vector<uint8_t> finals =
      final_events(3, {agile_event(1, both, 1), agile_event(2, both, 2), agile_event(3, both, 5)});
  r.fw.add_configuration_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, finals.data());

  copy_tpm_event_log();

  EXPECT_EQ(r.tcg2.formats, (std::vector<uint32_t>{2}));
  EXPECT_EQ(r.tcg2.handed[0], (std::pair<uint64_t, uint64_t>{0, 0}));
  const Table t = installed(r.fw);
  EXPECT_EQ(t.format, 2);
  EXPECT_EQ(t.log_size, m.bytes());
  EXPECT_EQ(t.log, std::vector<uint8_t>(m.log(), m.log() + m.bytes()));
  EXPECT_EQ(t.final_events_size, (72u + 1) + (72 + 2) + (72 + 5));
  EXPECT_EQ(t.tail, (std::vector<uint8_t>{0, 0, 0}));
  EXPECT_EQ(t.block_bytes, m.bytes() + 12);
  EXPECT_EQ(t.block_type, EfiLoaderData);
  EXPECT_EQ(r.fw.pool_blocks().size(), 1u);
  EXPECT_TRUE(r.fw.output().empty());
}

TEST(CopyTpmEventLog, FinalEventsStopAtTheFirstUnmeasurableOne) {
  Memory m({id_event(sha1_sha256), agile_event(1, both, 10)});
  const std::vector<uint8_t> good = agile_event(1, both, 4);  // 76 bytes
  const std::vector<uint8_t> bad = agile_event(0, both, 0);
  const struct {
    const char* what;
    uint64_t number;
    std::vector<std::vector<uint8_t>> events;
    uint32_t expected;
  } cases[] = {
      {"three measurable", 3, {good, good, good}, 3 * 76},
      {"second unmeasurable", 3, {good, bad, good}, 76},
      {"first unmeasurable", 3, {bad, good, good}, 0},
      {"count shorter than the events", 1, {good, good}, 76},
      {"low word 0, high word not", 0x100000000ull, {good}, 0},
      {"top bit of the low word set", 0x80000001ull, {good}, 0},
      {"no events", 0, {}, 0},
      // The walk must end at the event it cannot measure, not count on
      // through two thousand million rounds that add nothing.
      {"largest count, second unmeasurable", 0x7fffffff, {good, bad}, 76},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r;
    r.tcg2.format2 = {EFI_SUCCESS, m.location(), m.address(1)};
    std::vector<uint8_t> finals = final_events(c.number, c.events);
    r.fw.add_configuration_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, finals.data());
    copy_tpm_event_log();
    const Table t = installed(r.fw);
    EXPECT_EQ(t.final_events_size, c.expected);
    EXPECT_EQ(t.log_size, m.bytes());
  }
}

TEST(CopyTpmEventLog, FinalEventReachingTheTopOfTheAddressSpaceEndsTheWalk) {
  // The first event's data runs exactly to 4 GiB, so the second would start
  // at address 0: the count says 2, but there is nothing there to read.
  Rig r;
  Memory m({id_event(sha1_sha256), agile_event(1, both, 10)});
  r.tcg2.format2 = {EFI_SUCCESS, m.location(), m.address(1)};
  std::vector<uint8_t> finals = final_events(2, {agile_event(1, both, 0)});
  const uint32_t first = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(finals.data())) + 16;
  const uint32_t data = static_cast<uint32_t>((1ull << 32) - first - 72);
  for (int i = 0; i < 4; ++i) finals[16 + 68 + i] = static_cast<uint8_t>(data >> (8 * i));
  r.fw.add_configuration_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, finals.data());

  copy_tpm_event_log();

  const Table t = installed(r.fw);
  EXPECT_EQ(t.final_events_size, 0u - first);
  EXPECT_EQ(t.log_size, m.bytes());
}

TEST(CopyTpmEventLog, Sha1LogWhenTheCryptoAgileOneIsMissing) {
  // An algorithm-list event is laid out as a SHA-1 event, so it may open this log
  // too; the final events are still not counted for a SHA-1 log.
  Memory m({id_event(sha1_sha256), sha1_event(0), sha1_event(13)});
  std::vector<uint8_t> finals = final_events(1, {agile_event(1, both, 1)});
  const Answer format2_answers[] = {
      {EFI_UNSUPPORTED, 0, 0},                  // format 2 refused
      {EFI_SUCCESS, 0, 0},                      // format 2 without a log
      {EFI_SUCCESS, 0, 0x5000},                 // without a log, with a last entry
      {EFI_INVALID_PARAMETER, 0x5000, 0x5000},  // refused (the fake writes nothing)
  };
  for (const Answer& a : format2_answers) {
    SCOPED_TRACE(testing::Message() << a.status << " " << a.last);
    Rig r;
    r.fw.add_configuration_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, finals.data());
    r.tcg2.format2 = a;
    r.tcg2.format1 = {EFI_SUCCESS, m.location(), m.address(2)};
    copy_tpm_event_log();
    EXPECT_EQ(r.tcg2.formats, (std::vector<uint32_t>{2, 1}));
    const Table t = installed(r.fw);
    EXPECT_EQ(t.format, 1);
    EXPECT_EQ(t.final_events_size, 0u);
    EXPECT_EQ(t.log_size, (m.address(2) - m.location()) + 32 + 13);
    EXPECT_EQ(t.log, std::vector<uint8_t>(m.log(), m.log() + m.bytes()));
    EXPECT_EQ(t.tail, (std::vector<uint8_t>{0, 0, 0}));
  }
}

TEST(CopyTpmEventLog, NoLogInEitherFormat) {
  const Answer format1_answers[] = {{EFI_UNSUPPORTED, 0, 0}, {EFI_SUCCESS, 0, 0x5000}};
  for (const Answer& a : format1_answers) {
    SCOPED_TRACE(a.status);
    Rig r;
    r.tcg2.format2 = {EFI_SUCCESS, 0, 0};
    r.tcg2.format1 = a;
    copy_tpm_event_log();
    EXPECT_EQ(r.tcg2.formats, (std::vector<uint32_t>{2, 1}));
    EXPECT_EQ(r.fw.calls(Service::AllocatePool), 0u);
    EXPECT_TRUE(r.fw.output().empty());
    r.expect_no_table();
  }
}

TEST(CopyTpmEventLog, NoLastEntryGivesAnEmptyTable) {
  Rig r;
  Memory m({id_event(sha1_sha256), agile_event(1, both, 10)});
  r.tcg2.format2 = {EFI_SUCCESS, m.location(), 0};
  std::vector<uint8_t> finals = final_events(2, {agile_event(1, both, 1), agile_event(1, both, 2)});
  r.fw.add_configuration_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, finals.data());
  copy_tpm_event_log();
  const Table t = installed(r.fw);
  EXPECT_EQ(t.log_size, 0u);
  EXPECT_EQ(t.block_bytes, 12u);
  EXPECT_EQ(t.format, 2);
  EXPECT_EQ(t.final_events_size, 73u + 74);
  EXPECT_EQ(t.tail, (std::vector<uint8_t>{0, 0, 0}));
}

TEST(CopyTpmEventLog, UnmeasurableLastEventIsLeftOut) {
  const struct {
    const char* what;
    std::vector<uint8_t> first, last;
    uint32_t final_events_size;
  } cases[] = {
      {"algorithm not listed", id_event(sha1_sha256),
       agile_event(1, {{SHA1, 20}, {SM3, 32}}, 10), 73},
      {"wrong digest count", id_event(sha1_sha256), agile_event(1, both, 10, 3), 73},
      {"type 0 without data", id_event(sha1_sha256), agile_event(0, both, 0), 73},
      {"first event no algorithm-list event", sha1_event(8), agile_event(1, both, 10), 0},
  };
  std::vector<uint8_t> finals = final_events(1, {agile_event(1, both, 1)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r;
    Memory m({c.first, agile_event(1, both, 2), c.last});
    r.tcg2.format2 = {EFI_SUCCESS, m.location(), m.address(2)};
    r.fw.add_configuration_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, finals.data());
    copy_tpm_event_log();
    const Table t = installed(r.fw);
    EXPECT_EQ(t.format, 2);
    EXPECT_EQ(t.log_size, m.starts[2]);
    EXPECT_EQ(t.log, std::vector<uint8_t>(m.log(), m.log() + m.starts[2]));
    EXPECT_EQ(t.final_events_size, c.final_events_size);
    EXPECT_EQ(t.tail, (std::vector<uint8_t>{0, 0, 0}));
  }
}

TEST(CopyTpmEventLog, PoolExhausted) {
  Rig r;
  Memory m({id_event(sha1_sha256), agile_event(1, both, 10)});
  r.tcg2.format2 = {EFI_SUCCESS, m.location(), m.address(1)};
  r.fw.fail_nth(Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
  copy_tpm_event_log();
  EXPECT_EQ(fake::printable(r.fw.output_text()),
            "EFI stub: ERROR: Unable to allocate memory for event log\\r\\n");
  EXPECT_EQ(r.fw.calls(Service::InstallConfigurationTable), 0u);
  r.expect_no_table();
}

TEST(CopyTpmEventLog, InstallFailureFreesTheTableSilently) {
  Rig r;
  Memory m({id_event(sha1_sha256), agile_event(1, both, 10)});
  r.tcg2.format2 = {EFI_SUCCESS, m.location(), m.address(1)};
  r.fw.fail_nth(Service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES);
  copy_tpm_event_log();
  EXPECT_EQ(r.fw.calls(Service::AllocatePool), 1u);
  EXPECT_EQ(r.fw.calls(Service::FreePool), 1u);
  EXPECT_TRUE(r.fw.output().empty());
  r.expect_no_table();
}

// Logs that cannot be copied safely leave the system without a table, and
// nothing is allocated for them.
TEST(CopyTpmEventLog, UnusableLogLocations) {
  Memory sha1({sha1_event(4), sha1_event(4)});
  Memory agile({id_event(sha1_sha256), agile_event(1, both, 10)});
  // A SHA-1 last event whose data size would carry it past 4 GiB.
  Memory wraps({sha1_event(4), sha1_event(0, 0xfffffff8)});
  const struct {
    const char* what;
    uint32_t format;
    Answer answer;
  } cases[] = {
      {"log above 4 GiB", 2, {EFI_SUCCESS, 0x100000000ull + 0x1000, 0}},
      {"last entry above 4 GiB", 2,
       {EFI_SUCCESS, agile.location(), 0x100000000ull | agile.address(1)}},
      {"last entry before the log", 2, {EFI_SUCCESS, agile.address(1), agile.location()}},
      {"last entry before the log (SHA-1)", 1, {EFI_SUCCESS, sha1.address(1), sha1.location()}},
      {"SHA-1 event data past 4 GiB", 1, {EFI_SUCCESS, wraps.location(), wraps.address(1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r;
    (c.format == 2 ? r.tcg2.format2 : r.tcg2.format1) = c.answer;
    copy_tpm_event_log();
    EXPECT_EQ(r.fw.calls(Service::AllocatePool), 0u);
    EXPECT_TRUE(r.fw.output().empty());
    r.expect_no_table();
  }
}

}  // namespace
