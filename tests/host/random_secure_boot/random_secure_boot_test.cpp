// The random seed table (fresh bytes, an earlier table carried over or
// left alone, every failure path with its wiping) and the Secure Boot
// state from the three variables.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/host/support/fake_firmware.h"
#include "uefi/console/console.h"
#include "uefi/random_secure_boot.h"

namespace {

using fake::FakeFirmware;
using fake::Service;
using Bytes = std::vector<uint8_t>;

// Units from 0x80 up become '?', so unexpected non-ASCII output shows as a mismatch in a
// comparison instead of vanishing from the text.
std::string narrow(const std::u16string& units) {
  std::string out;
  for (char16_t u : units) out += u < 0x80 ? static_cast<char>(u) : '?';
  return out;
}

// An RNG whose answers are scripted call by call; every call fills the
// buffer with a pattern of its own so a test can tell which call it was.
struct FakeRng {
  EFI_RNG_PROTOCOL protocol{};
  std::vector<EFI_STATUS> answers;  // one per call; EFI_SUCCESS after the list
  struct Call {
    bool raw;  // false: the null (default) algorithm
    UINTN length;
  };
  std::vector<Call> calls;

  // Call 0 fills 0x40, 0x41, ..., call 1 starts at 0x80 and call 2 at 0xc0. For a 32-byte seed the
  // first two calls give 0x40-0x5f and 0x80-0x9f, which do not overlap, so bytes from the wrong
  // call cannot match. The sum is cut to one byte, so call 4 repeats call 0.
  static uint8_t pattern(size_t call, size_t i) { return static_cast<uint8_t>(0x40 * (call + 1) + i); }

  static EFI_STATUS get_rng(EFI_RNG_PROTOCOL* self, const EFI_GUID* algorithm, UINTN length,
                            uint8_t* value) {
    // The stub passes back the address of `protocol`, which is also the address of the FakeRng
    // because it is the first member. The static_assert after the struct holds that offset at 0; a
    // member put in front would break this cast.
    auto* rng = reinterpret_cast<FakeRng*>(self);
    // Taken before the push, so the first call uses answers[0] and pattern(0, i).
    const size_t n = rng->calls.size();
    rng->calls.push_back({algorithm != nullptr, length});
    if (algorithm != nullptr && !efi_guid_equal(*algorithm, EFI_RNG_ALGORITHM_RAW))
      ADD_FAILURE() << "GetRNG with an algorithm other than the raw one";
    const EFI_STATUS answer = n < rng->answers.size() ? rng->answers[n] : EFI_SUCCESS;
    // A failed call is still recorded in `calls` but leaves the caller's buffer as it was.
    if (answer == EFI_SUCCESS)
      for (UINTN i = 0; i < length; ++i) value[i] = pattern(n, i);
    return answer;
  }
  FakeRng() { protocol.GetRNG = get_rng; }
};
static_assert(offsetof(FakeRng, protocol) == 0);

// FreePool seen from the test: the bytes a block held when it was given
// back, which is where wiping shows (the block itself is gone afterwards).
std::map<const void*, Bytes> freed_contents;
// Null until the first Rig stores the fake's own FreePool here.
EFI_STATUS (*real_free_pool)(void*) = nullptr;
// FreePool is given only an address, so the size comes from the fake's list of live blocks. The
// copy must be made before real_free_pool(), which releases the memory. An address that is no live
// block is passed on unrecorded, and the fake notes it as a problem.
EFI_STATUS recording_free_pool(void* buffer) {
  for (const fake::PoolBlock& b : FakeFirmware::current()->pool_blocks())
    if (b.address == buffer) {
      const auto* p = static_cast<const uint8_t*>(buffer);
      freed_contents[buffer] = Bytes(p, p + b.size);
    }
  return real_free_pool(buffer);
}

// Reads the count word at the start of a table in host byte order; memcpy puts no alignment demand
// on the pointer.
uint32_t seed_size_of(const void* table) {
  uint32_t v;
  memcpy(&v, table, 4);
  return v;
}

// One firmware with a scripted RNG (offered on request) and FreePool
// recorded; made anew for each case, as only one firmware may exist.
struct Rig {
  // `fw` is a member and therefore already built when this body runs. FreePool has to be saved
  // before it is replaced, or recording_free_pool() would end up calling itself. The recorded
  // frees are global, so they are cleared to keep one case from seeing those of another.
  Rig() {
    console_threshold = 7;
    freed_contents.clear();
    real_free_pool = fw.boot()->FreePool;
    fw.boot()->FreePool = recording_free_pool;
  }
  // The body runs while `fw` still exists. Misuse that the fake noted, such as a double free, thus
  // fails a test whose own checks all passed.
  ~Rig() {
    for (const std::string& p : fw.problems()) ADD_FAILURE() << p;
  }
  void offer_rng() { fw.install_protocol(fw.add_handle(), EFI_RNG_PROTOCOL_GUID, &rng); }
  // A boot loader's table: a pool block (so it can be freed) of the
  // stated seed_size followed by `stored` bytes 0x01, 0x02, ...
  uint8_t* install_earlier(uint32_t seed_size, uint32_t stored) {
    // The claimed and the stored size are separate, so a table can claim more than it holds:
    // install_earlier(513, 8) makes a 12-byte block whose count word says 513.
    void* block = nullptr;
    EXPECT_EQ(fw.boot()->AllocatePool(EfiBootServicesData, 4 + stored, &block), EFI_SUCCESS);
    auto* p = static_cast<uint8_t*>(block);
    memcpy(p, &seed_size, 4);
    for (uint32_t i = 0; i < stored; ++i) p[4 + i] = static_cast<uint8_t>(i + 1);
    // This is the test-side helper and not the service, so InstallConfigurationTable still has a
    // call count of 0 and a failure scripted for call 1 hits the stub's own call. The AllocatePool
    // above does count, as call 1.
    fw.add_configuration_table(MOVRA_RNG_SEED_TABLE_GUID, p);
    // A copy of the count word and the stored bytes, still usable for comparison after the block
    // itself has been freed.
    earlier_before = Bytes(p, p + 4 + stored);
    return p;
  }
  Bytes bytes_at(const void* p, size_t n) const {
    const auto* b = static_cast<const uint8_t*>(p);
    return Bytes(b, b + n);
  }
  const uint8_t* installed() const {
    return static_cast<const uint8_t*>(fw.configuration_table(MOVRA_RNG_SEED_TABLE_GUID));
  }
  std::string console() const { return narrow(fw.output_text()); }
  // The ACPI-reclaim pool blocks the step left live.
  std::vector<fake::PoolBlock> seed_blocks() const {
    // The earlier table is EfiBootServicesData, so the memory type alone tells the new record from
    // the test's own block.
    std::vector<fake::PoolBlock> out;
    for (const fake::PoolBlock& b : fw.pool_blocks())
      if (b.type == EfiACPIReclaimMemory) out.push_back(b);
    return out;
  }

  // Declared before `rng` and so destroyed after it; once offer_rng() has run, the fake's handle
  // list holds the address of `rng`.
  FakeFirmware fw;
  FakeRng rng;
  Bytes earlier_before;
};

class Seed : public ::testing::Test, public Rig {};

const std::string ALLOC_WARNING = "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n";
const std::string RNG_WARNING = "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL\r\n";
// Unlike the two warnings above, this text has no line end, so whatever is printed next follows
// directly.
const std::string RETAINING = "EFI stub: WARNING: Retaining bootloader-supplied seed only";

TEST_F(Seed, WithoutRngNothingHappens) {
  uint8_t* earlier = install_earlier(16, 16);
  EXPECT_EQ(publish_random_seed(), EFI_NOT_FOUND);
  EXPECT_EQ(console(), "");
  EXPECT_EQ(installed(), earlier);
  EXPECT_EQ(bytes_at(earlier, earlier_before.size()), earlier_before);
  EXPECT_TRUE(seed_blocks().empty());
  EXPECT_EQ(fw.calls(Service::AllocatePool), 1u) << "only the test's own block";
}

TEST_F(Seed, RngWithANullInterfaceIsNoRng) {
  uint8_t* earlier = install_earlier(16, 16);
  // The fake's LocateProtocol answers EFI_SUCCESS with a null pointer for this entry, so the
  // status alone does not tell the stub that there is no RNG.
  fw.install_protocol(fw.add_handle(), EFI_RNG_PROTOCOL_GUID, nullptr);
  EXPECT_EQ(publish_random_seed(), EFI_NOT_FOUND);
  uint8_t buffer[4] = {};
  EXPECT_EQ(read_random_bytes(sizeof buffer, buffer), EFI_NOT_FOUND);
  EXPECT_EQ(console(), "");
  EXPECT_EQ(installed(), earlier);
  EXPECT_TRUE(seed_blocks().empty());
}

TEST_F(Seed, RawAlgorithmFillsAFreshTable) {
  offer_rng();
  EXPECT_EQ(publish_random_seed(), EFI_SUCCESS);
  EXPECT_EQ(console(), "");
  ASSERT_EQ(rng.calls.size(), 1u);
  EXPECT_TRUE(rng.calls[0].raw);
  EXPECT_EQ(rng.calls[0].length, 32u);

  const auto blocks = seed_blocks();
  ASSERT_EQ(blocks.size(), 1u);
  // 4 bytes of count word plus 32 seed bytes.
  EXPECT_EQ(blocks[0].size, 36u);
  ASSERT_EQ(installed(), blocks[0].address);
  EXPECT_EQ(seed_size_of(installed()), 32u);
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ(installed()[4 + i], FakeRng::pattern(0, i)) << i;
}

TEST_F(Seed, UnsupportedRawFallsBackToTheDefaultAlgorithm) {
  offer_rng();
  rng.answers = {EFI_UNSUPPORTED};
  EXPECT_EQ(publish_random_seed(), EFI_SUCCESS);
  ASSERT_EQ(rng.calls.size(), 2u);
  EXPECT_TRUE(rng.calls[0].raw);
  EXPECT_FALSE(rng.calls[1].raw);
  EXPECT_EQ(rng.calls[1].length, 32u);
  ASSERT_NE(installed(), nullptr);
  EXPECT_EQ(seed_size_of(installed()), 32u);
  // pattern(1, i) starts at 0x80, which shows that the bytes kept are those of the second call.
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ(installed()[4 + i], FakeRng::pattern(1, i)) << i;
  EXPECT_EQ(console(), "");
}

TEST_F(Seed, EarlierTableOfTheLargestKeptSizeIsCarriedOverThenWipedAndFreed) {
  offer_rng();
  uint8_t* earlier = install_earlier(512, 512);
  EXPECT_EQ(publish_random_seed(), EFI_SUCCESS);
  EXPECT_EQ(console(), "");

  const auto blocks = seed_blocks();
  ASSERT_EQ(blocks.size(), 1u);
  // 4 + 32 + 512 = 548 bytes. The count word does not count itself, hence 544 below. The fresh
  // bytes come first, at offset 4, and the carried-over ones follow at 4 + 32 = 36.
  ASSERT_EQ(blocks[0].size, 548u);
  ASSERT_EQ(installed(), blocks[0].address);
  EXPECT_EQ(seed_size_of(installed()), 544u);
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ(installed()[4 + i], FakeRng::pattern(0, i)) << i;
  EXPECT_EQ(bytes_at(installed() + 36, 512), Bytes(earlier_before.begin() + 4, earlier_before.end()));

  // The earlier block was given back with its seed bytes zeroed and its
  // count word as it was.
  ASSERT_EQ(freed_contents.count(earlier), 1u);
  // The block no longer exists here, so `earlier` serves only as a map key and the contents come
  // from the recorder's copy.
  const Bytes& gone = freed_contents[earlier];
  EXPECT_EQ(seed_size_of(gone.data()), 512u);
  EXPECT_EQ(Bytes(gone.begin() + 4, gone.end()), Bytes(512, 0));
}

TEST(SeedEarlier, UntrustedSizeIsLeftAlone) {
  // 0 keeps nothing either; a count above 512 is not believed, so nothing
  // of the memory behind it is read, copied or freed.
  for (uint32_t seed_size : {0u, 513u, 0xffffffffu}) {
    SCOPED_TRACE(seed_size);
    Rig r;
    r.offer_rng();
    // Only 8 bytes are stored, whatever the count word claims. For 0xffffffff, adding the 32 fresh
    // bytes in 32 bits would wrap to 31, so the limit has to be checked before any size is
    // computed from the count.
    uint8_t* earlier = r.install_earlier(seed_size, 8);
    EXPECT_EQ(publish_random_seed(), EFI_SUCCESS);
    EXPECT_EQ(r.console(), "");
    ASSERT_NE(r.installed(), nullptr);
    EXPECT_NE(r.installed(), earlier) << "no longer the installed one";
    EXPECT_EQ(seed_size_of(r.installed()), 32u);
    EXPECT_EQ(r.bytes_at(earlier, r.earlier_before.size()), r.earlier_before);
    EXPECT_EQ(freed_contents.count(earlier), 0u);
    EXPECT_EQ(r.fw.pool_blocks_of_type(EfiBootServicesData), 1u) << "still live";
  }
}

// Each failure after the allocation: the new record is wiped and freed,
// the warning printed, the earlier table stays installed and untouched.
struct Failure {
  const char* name;
  std::vector<EFI_STATUS> rng_answers;
  bool fail_install;
  EFI_STATUS expected;
  size_t rng_calls;
};

TEST(SeedFailure, AfterTheAllocationTheRecordIsWipedAndTheEarlierTableKept) {
  // Only EFI_UNSUPPORTED from the raw algorithm leads to a second call, and the status of the last
  // call made is the one returned. An empty answer list means the RNG succeeds, which the last
  // case needs in order to reach the installation.
  const Failure cases[] = {
      {"raw answers another error: no second call", {EFI_DEVICE_ERROR}, false, EFI_DEVICE_ERROR, 1},
      {"default algorithm fails too", {EFI_UNSUPPORTED, EFI_NOT_READY}, false, EFI_NOT_READY, 2},
      {"default algorithm unsupported as well", {EFI_UNSUPPORTED, EFI_UNSUPPORTED}, false,
       EFI_UNSUPPORTED, 2},
      {"installation fails", {}, true, EFI_OUT_OF_RESOURCES, 1},
  };
  for (const Failure& c : cases) {
    for (bool with_earlier : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (with_earlier ? ", earlier table" : ""));
      Rig r;
      r.rng.answers = c.rng_answers;
      r.offer_rng();
      uint8_t* earlier = with_earlier ? r.install_earlier(100, 100) : nullptr;
      if (c.fail_install) r.fw.fail_nth(Service::InstallConfigurationTable, 1, c.expected);

      EXPECT_EQ(publish_random_seed(), c.expected);
      EXPECT_EQ(r.rng.calls.size(), c.rng_calls);
      EXPECT_EQ(r.console(), RNG_WARNING + (with_earlier ? RETAINING : ""));
      EXPECT_EQ(r.installed(), earlier);
      EXPECT_TRUE(r.seed_blocks().empty());
      // The one block given back was the new record, all zero.
      ASSERT_EQ(freed_contents.size(), 1u);
      // 4 + 32 = 36 bytes, or 4 + 32 + 100 = 136 with an earlier table to carry over. Here the
      // count word must be zero too, unlike in an earlier table that was freed after being carried
      // over.
      EXPECT_EQ(freed_contents.begin()->second, Bytes(with_earlier ? 136 : 36, 0));
      if (with_earlier) {
        EXPECT_EQ(r.bytes_at(earlier, r.earlier_before.size()), r.earlier_before);
      }
    }
  }
}

TEST_F(Seed, RetentionLineLeavesTheNextOutputOnTheSameLine) {
  offer_rng();
  rng.answers = {EFI_DEVICE_ERROR};
  install_earlier(4, 4);
  publish_random_seed();
  // The literal is split because a hex escape takes in all the hex digits that follow: "\x016"
  // would be a single character. The 0x01 and the level digit do not appear in the output.
  stub_print("\x01" "6Next\n");
  EXPECT_EQ(console(), RNG_WARNING + RETAINING + "EFI stub: Next\r\n");
}

TEST_F(Seed, PoolExhaustedWarnsWithoutAskingTheRng) {
  offer_rng();
  uint8_t* earlier = install_earlier(8, 8);
  // Failures are numbered from the creation of the firmware. install_earlier() made call 1, so the
  // stub's allocation is call 2.
  fw.fail_nth(Service::AllocatePool, fw.calls(Service::AllocatePool) + 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(publish_random_seed(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(console(), ALLOC_WARNING + RETAINING);
  EXPECT_TRUE(rng.calls.empty());
  EXPECT_EQ(installed(), earlier);
  EXPECT_EQ(bytes_at(earlier, earlier_before.size()), earlier_before);
  EXPECT_TRUE(freed_contents.empty());
}

TEST_F(Seed, PoolExhaustedWithoutEarlierTableHasNoRetentionLine) {
  offer_rng();
  fw.fail_nth(Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(publish_random_seed(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(console(), ALLOC_WARNING);
  EXPECT_EQ(installed(), nullptr);
}

TEST_F(Seed, QuietSilencesTheWarnings) {
  offer_rng();
  rng.answers = {EFI_DEVICE_ERROR};
  install_earlier(4, 4);
  // Has to come after the Rig constructor, which sets 7. The status is still returned although
  // nothing is printed.
  console_threshold = 4;
  EXPECT_EQ(publish_random_seed(), EFI_DEVICE_ERROR);
  EXPECT_EQ(console(), "");
}

TEST_F(Seed, ReadRandomBytesUsesTheDefaultAlgorithm) {
  uint8_t buffer[5] = {};
  EXPECT_EQ(read_random_bytes(sizeof buffer, buffer), EFI_NOT_FOUND);
  offer_rng();
  // The call above found no protocol and never reached get_rng, so the first of these answers
  // belongs to the next read.
  rng.answers = {EFI_SUCCESS, EFI_DEVICE_ERROR};
  EXPECT_EQ(read_random_bytes(sizeof buffer, buffer), EFI_SUCCESS);
  ASSERT_EQ(rng.calls.size(), 1u);
  EXPECT_FALSE(rng.calls[0].raw);
  EXPECT_EQ(rng.calls[0].length, 5u);
  for (size_t i = 0; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], FakeRng::pattern(0, i));
  EXPECT_EQ(read_random_bytes(sizeof buffer, buffer), EFI_DEVICE_ERROR);
  EXPECT_TRUE(fw.pool_blocks().empty());
}

// ---- Secure Boot state ----------------------------------------------------

constexpr uint32_t NV = EFI_VARIABLE_NON_VOLATILE;
// Without the non-volatile bit a variable is volatile, the difference on which the MokSBStateRT
// cases turn.
constexpr uint32_t BS_RT = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
const std::string ENABLED_LINE = "EFI stub: UEFI Secure Boot is enabled.\r\n";
const std::string ERROR_LINE = "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n";

struct Variable {
  const char16_t* name;
  bool mok;  // under MOK_VENDOR_GUID, else EFI_GLOBAL_VARIABLE
  uint32_t attributes;
  Bytes data;
};
struct StateCase {
  const char* name;
  std::vector<Variable> variables;
  uint32_t expected;
};

TEST(SecureBoot, StateFromTheThreeVariables) {
  // SecureBoot is decisive first: absent or 0 is disabled, unreadable is undetermined. When it is
  // on, SetupMode 1 or a volatile MokSBStateRT of 1 under its own vendor still gives disabled. If
  // either of those two is missing or unreadable, it does not disable.
  const StateCase cases[] = {
      {"SecureBoot absent", {}, SECURE_BOOT_DISABLED},
      {"SecureBoot 0", {{u"SecureBoot", false, BS_RT, {0}}}, SECURE_BOOT_DISABLED},
      {"SecureBoot 1, SetupMode 1",
       {{u"SecureBoot", false, BS_RT, {1}}, {u"SetupMode", false, BS_RT, {1}}},
       SECURE_BOOT_DISABLED},
      {"SecureBoot 1, SetupMode 0, no MokSBStateRT",
       {{u"SecureBoot", false, BS_RT, {1}}, {u"SetupMode", false, BS_RT, {0}}},
       SECURE_BOOT_ENABLED},
      {"SecureBoot 1, SetupMode absent", {{u"SecureBoot", false, BS_RT, {1}}}, SECURE_BOOT_ENABLED},
      {"any non-zero SecureBoot is on", {{u"SecureBoot", false, BS_RT, {0x80}}}, SECURE_BOOT_ENABLED},
      {"only SetupMode 1 counts",
       {{u"SecureBoot", false, BS_RT, {1}}, {u"SetupMode", false, BS_RT, {2}}},
       SECURE_BOOT_ENABLED},
      {"a longer SetupMode is unreadable, so 0",
       {{u"SecureBoot", false, BS_RT, {1}}, {u"SetupMode", false, BS_RT, {1, 1}}},
       SECURE_BOOT_ENABLED},
      {"volatile MokSBStateRT 1",
       {{u"SecureBoot", false, BS_RT, {1}}, {u"MokSBStateRT", true, BS_RT, {1}}},
       SECURE_BOOT_DISABLED},
      {"non-volatile MokSBStateRT 1",
       {{u"SecureBoot", false, BS_RT, {1}}, {u"MokSBStateRT", true, NV | BS_RT, {1}}},
       SECURE_BOOT_ENABLED},
      {"volatile MokSBStateRT 2",
       {{u"SecureBoot", false, BS_RT, {1}}, {u"MokSBStateRT", true, BS_RT, {2}}},
       SECURE_BOOT_ENABLED},
      {"MokSBStateRT under the global vendor does not count",
       {{u"SecureBoot", false, BS_RT, {1}}, {u"MokSBStateRT", false, BS_RT, {1}}},
       SECURE_BOOT_ENABLED},
      {"a longer MokSBStateRT is unreadable",
       {{u"SecureBoot", false, BS_RT, {1}}, {u"MokSBStateRT", true, BS_RT, {1, 0}}},
       SECURE_BOOT_ENABLED},
      {"a longer SecureBoot", {{u"SecureBoot", false, BS_RT, {0, 0}}}, SECURE_BOOT_UNDETERMINED},
  };
  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.name);
    console_threshold = 7;
    FakeFirmware fw;
    for (const Variable& v : c.variables)
      fw.set_variable(v.name, v.mok ? MOK_VENDOR_GUID : EFI_GLOBAL_VARIABLE, v.attributes, v.data);
    EXPECT_EQ(query_secure_boot_state(), c.expected);
    // Disabled is the silent outcome; the other two print one line each.
    const std::string expected_output = c.expected == SECURE_BOOT_ENABLED       ? ENABLED_LINE
                                        : c.expected == SECURE_BOOT_UNDETERMINED ? ERROR_LINE
                                                                                 : "";
    EXPECT_EQ(narrow(fw.output_text()), expected_output);
    // The query may read variables and print, nothing more; an allocation, for example, would show
    // up in this log.
    for (Service called : fw.call_log())
      EXPECT_TRUE(called == Service::GetVariable || called == Service::OutputString)
          << fake::service_name(called);
    for (const std::string& p : fw.problems()) ADD_FAILURE() << p;
  }
}

TEST(SecureBoot, UnreadableVariablesOtherThanAbsence) {
  console_threshold = 7;
  {
    SCOPED_TRACE("SecureBoot read fails");
    FakeFirmware fw;
    // Read normally, this 0 would give disabled, so an undetermined result can only come from the
    // scripted failure. The single GetVariable call shows that the other two variables are not
    // read after it.
    fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, BS_RT, {0});
    fw.fail_nth(Service::GetVariable, 1, EFI_DEVICE_ERROR);
    EXPECT_EQ(query_secure_boot_state(), SECURE_BOOT_UNDETERMINED);
    EXPECT_EQ(narrow(fw.output_text()), ERROR_LINE);
    EXPECT_EQ(fw.calls(Service::GetVariable), 1u);
  }
  {
    SCOPED_TRACE("SetupMode read fails: treated as 0");
    FakeFirmware fw;
    fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, BS_RT, {1});
    fw.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, BS_RT, {1});
    // Call 2 is the SetupMode read. Its stored value 1 would give disabled, so enabled shows that
    // the failed read was taken as 0.
    fw.fail_nth(Service::GetVariable, 2, EFI_DEVICE_ERROR);
    EXPECT_EQ(query_secure_boot_state(), SECURE_BOOT_ENABLED);
  }
  {
    SCOPED_TRACE("MokSBStateRT read fails: does not disable");
    FakeFirmware fw;
    fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, BS_RT, {1});
    fw.set_variable(u"MokSBStateRT", MOK_VENDOR_GUID, BS_RT, {1});
    // The absent SetupMode still uses up call 2, which makes MokSBStateRT call 3. A change in the
    // order of the reads would need new numbers here.
    fw.fail_nth(Service::GetVariable, 3, EFI_DEVICE_ERROR);
    EXPECT_EQ(query_secure_boot_state(), SECURE_BOOT_ENABLED);
    EXPECT_EQ(fw.calls(Service::GetVariable), 3u);
  }
}

TEST(SecureBoot, QuietDropsTheInformationLineButNotTheError) {
  console_threshold = 4;
  {
    // Each firmware has a block of its own, because the constructor throws while another one is
    // alive.
    FakeFirmware fw;
    fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, BS_RT, {1});
    EXPECT_EQ(query_secure_boot_state(), SECURE_BOOT_ENABLED);
    EXPECT_EQ(narrow(fw.output_text()), "");
  }
  {
    FakeFirmware fw;
    fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, BS_RT, {1, 1});
    EXPECT_EQ(query_secure_boot_state(), SECURE_BOOT_UNDETERMINED);
    EXPECT_EQ(narrow(fw.output_text()), ERROR_LINE);
  }
  // The threshold is a global that outlives this test, so it is put back.
  console_threshold = 7;
}

}  // namespace
