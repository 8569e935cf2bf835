// The UEFI road end to end against the fake firmware: step by step, and a
// sweep that fails each allocation and the exit in turn.
#include <gtest/gtest.h>
extern "C" {
#include <libfdt.h>
}

#include <cstring>
#include <string>
#include <vector>

#include "tests/host/support/cpu_regs_seam.h"
#include "tests/host/support/fake_firmware.h"
#include "tests/host/support/road_globals.h"
#include "tests/host/support/reentry_seam.h"
#include "uefi/cmdline.h"
#include "uefi/console/console.h"
#include "uefi/cpu_state.h"
#include "uefi/entry.h"
#include "uefi/fdt/device_tree.h"
#include "uefi/graphics.h"
#include "uefi/random_secure_boot.h"

namespace {

using fake::FakeFirmware;
using fake::Service;


std::string narrow(const std::u16string& units) {
  std::string out;
  for (char16_t u : units) out += u < 0x80 ? static_cast<char>(u) : '?';
  return out;
}

// Builds the exact console text for a list of messages: {"A"} gives "EFI stub: A\r\n" and an empty
// list gives "". Comparing the whole console with it checks order, line ends and the absence of
// further messages at once.
std::string lines(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& t : texts) out += "EFI stub: " + t + "\r\n";
  return out;
}

// Check branched first, because it decides which other field has meaning: status after a return,
// regs after a branch. After a branch status keeps its initial 0, which is also the value of
// EFI_SUCCESS, so status alone can't tell the two endings apart.
struct Outcome {
  bool branched = false;
  EFI_STATUS status = 0;
  reentered regs{};
};

// The jump into the kernel shows up here as a thrown reentered that carries the register values.
// An ordinary return means the road gave up and handed a status back to the firmware.
Outcome run(FakeFirmware& fw) {
  Outcome o;
  try {
    o.status = uefi_image_entry(fw.image_handle(), fw.table());
  } catch (const reentered& r) {
    o.branched = true;
    o.regs = r;
  }
  return o;
}

class Entry : public ::testing::Test {
 protected:
  void SetUp() override {
    // The road keeps state in globals such as system_table, cpu_state and console_threshold, which
    // outlive a test while fw does not. Without the reset, one test could see pointers or settings
    // left by the one before.
    reset_road_globals();
    base = shape_road_ram(fw);
  }
  void TearDown() override {
    // Turns whatever the fake recorded as a problem into a test failure. TearDown also runs when
    // an ASSERT ended the body early, and ADD_FAILURE doesn't stop the loop, so the whole list is
    // printed.
    for (const std::string& p : fw.problems()) ADD_FAILURE() << p;
  }
  std::string console() const { return narrow(fw.output_text()); }
  FakeFirmware fw;
  uint32_t base = 0;
};

TEST_F(Entry, SignatureWrongInAnyByteIsRefusedSilently) {
  const uint64_t good = fw.table()->Hdr.Signature;
  for (int byte = 0; byte < 8; ++byte) {
    SCOPED_TRACE(byte);
    // Flips the lowest bit of one byte, starting from the good value each time so that the other
    // seven bytes stay right. For byte 2 the mask is 0x10000. A comparison that looked at just
    // half of the signature would let some of these runs through.
    fw.table()->Hdr.Signature = good ^ (uint64_t{0x01} << (8 * byte));
    const Outcome o = run(fw);
    EXPECT_FALSE(o.branched);
    EXPECT_EQ(o.status, EFI_INVALID_PARAMETER);
    EXPECT_EQ(system_table, fw.table()) << "the pointer is kept all the same";
  }
  // Checked once after the loop, on the same firmware, so it covers all eight runs: a refused
  // table is neither written to nor asked for any boot service.
  EXPECT_EQ(console(), "");
  EXPECT_EQ(fw.boot_service_calls(), 0u);
  EXPECT_TRUE(fw.pool_blocks().empty());
}

TEST_F(Entry, SuccessfulRoadBranchesWithKernelTreeAndSize) {
  // A graphics output exists, but its current mode has no frame buffer
  // (blt only): the screen information table comes and goes without a word.
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION blt_only{};
  blt_only.PixelFormat = 3;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE gop_mode{};
  gop_mode.MaxMode = 1;
  gop_mode.Info = &blt_only;
  EFI_GRAPHICS_OUTPUT_PROTOCOL gop{};
  gop.Mode = &gop_mode;
  // The fake is given the address of gop, which in turn points to gop_mode and blt_only, so all
  // three are locals of the test body and outlive the run.
  fw.install_protocol(fw.add_handle(), EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop);
  fw.set_load_options(u"console=ttyAMA0 root=/dev/vda");
  // Two recognisable values for the processor state at entry. They are expected back unchanged in
  // the exit fields of cpu_state at the end of this test.
  cpu_regs_seam.cpsr = 0x600001d3;
  cpu_regs_seam.sctlr = 0x00c5187d;

  const Outcome o = run(fw);
  ASSERT_TRUE(o.branched) << "status " << std::hex << o.status << "\n" << console();
  // The kernel goes 0x8000 above the base that shape_road_ram reported; a base of 0x40000000 would
  // give 0x40008000.
  EXPECT_EQ(o.regs.kernel_address, base + 0x8000);
  // The register holds the address as an integer, so it is widened to pointer size before it
  // becomes a pointer. The tree is then read in place, where the road left it, and not from a
  // copy.
  const void* tree = reinterpret_cast<const void*>(static_cast<uintptr_t>(o.regs.tree));
  // An ASSERT, because the libfdt calls that follow rely on a valid header to find their way
  // through the tree.
  ASSERT_EQ(fdt_check_header(tree), 0);
  EXPECT_EQ(o.regs.tree_size, fdt_totalsize(tree));
  EXPECT_LT(o.regs.tree_size, NEW_TREE_BYTES) << "packed";
  EXPECT_EQ(fdt_num_mem_rsv(tree), 0);
  const int chosen = fdt_path_offset(tree, "/chosen");
  ASSERT_GE(chosen, 0);
  EXPECT_STREQ(static_cast<const char*>(fdt_getprop(tree, chosen, "bootargs", nullptr)),
               "console=ttyAMA0 root=/dev/vda");

  EXPECT_EQ(console(), lines({"Entering in SVC mode with MMU enabled", "Booting Movra Kernel...",
                              "Generating empty DTB", "Exiting boot services..."}));
  EXPECT_TRUE(fw.boot_services_exited());

  // What stays for the kernel proper.
  ASSERT_NE(cpu_state, nullptr);
  // The global and the configuration table entry must name the same block. Then the exit values
  // that the road stores through the global are also there for a kernel that looks the table up.
  EXPECT_EQ(fw.configuration_table(MOVRA_CPU_STATE_TABLE_GUID), cpu_state);
  EXPECT_EQ(cpu_state->exit_cpsr, 0x600001d3u);
  EXPECT_EQ(cpu_state->exit_control, 0x00c5187du);
  const auto* reserve =
      static_cast<const memreserve_table*>(fw.configuration_table(MOVRA_MEMRESERVE_TABLE_GUID));
  ASSERT_NE(reserve, nullptr);
  // The published table is an empty head: no room for entries, none in use and no next table, so a
  // reader that walks the chain stops right here.
  EXPECT_EQ(reserve->entry_capacity, 0);
  EXPECT_EQ(reserve->entry_count, 0);
  EXPECT_EQ(reserve->next_table, 0u);
  EXPECT_EQ(fw.configuration_table(MOVRA_SCREEN_INFO_TABLE_GUID), nullptr);
  // Together with the missing table above, this shows that the block for the screen information
  // was freed and not just taken out of the list.
  EXPECT_EQ(fw.pool_blocks_of_type(EfiRuntimeServicesData), 0u);
  // Kernel region (8192 pages) and the new tree (512 pages).
  EXPECT_EQ(fw.pages_of_type(EfiLoaderData), 8192u + 512u);
}

TEST_F(Entry, FirmwareTreeIsCopiedAndNeverReleased) {
  std::vector<uint8_t> firmware_tree(8192);
  ASSERT_EQ(fdt_create_empty_tree(firmware_tree.data(), firmware_tree.size()), 0);
  // Gives the firmware's tree one reservation, so that its removal can be seen: the tree handed to
  // the kernel must have none, while the original must still hold it.
  ASSERT_EQ(fdt_add_mem_rsv(firmware_tree.data(), 0x48000000, 0x1000), 0);
  // Taken after the last edit, so any later difference was made by the road.
  const std::vector<uint8_t> before = firmware_tree;
  fw.add_configuration_table(EFI_DTB_TABLE_GUID, firmware_tree.data());

  const Outcome o = run(fw);
  ASSERT_TRUE(o.branched) << console();
  EXPECT_EQ(console(), lines({"Entering in SVC mode with MMU enabled", "Booting Movra Kernel...",
                              "Using DTB from configuration table", "Exiting boot services..."}));
  EXPECT_EQ(firmware_tree, before);
  const void* tree = reinterpret_cast<const void*>(static_cast<uintptr_t>(o.regs.tree));
  EXPECT_EQ(fdt_num_mem_rsv(tree), 0);
  // No load options: an empty command line, so no "bootargs" at all.
  EXPECT_EQ(fdt_getprop(tree, fdt_path_offset(tree, "/chosen"), "bootargs", nullptr), nullptr);
}

TEST_F(Entry, QuietLeavesOnlyTheProcessorLineAndErrors) {
  fw.set_load_options(u"quiet dtb=board.dtb");
  fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, EFI_VARIABLE_BOOTSERVICE_ACCESS, {1});
  const Outcome o = run(fw);
  ASSERT_TRUE(o.branched) << console();
  // The processor line comes before the options are parsed; the "dtb=" is
  // ignored because Secure Boot is on (its information line is quiet).
  EXPECT_EQ(console(), lines({"Entering in SVC mode with MMU enabled",
                              "ERROR: Ignoring DTB from command line."}));
  // The three information lines of a normal boot ("Booting", "Generating" and "Exiting") are gone
  // at this threshold, while the error line above still gets through.
  EXPECT_EQ(console_threshold, 4);
}

TEST_F(Entry, DtbInsideALongerWordIsStillNamed) {
  // The option is matched as a substring: "xdtb=a" contains "dtb=", and that is enough for the
  // error line to appear.
  fw.set_load_options(u"xdtb=a");
  // Unreadable for another reason than absence: undetermined, not off.
  fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, EFI_VARIABLE_BOOTSERVICE_ACCESS, {1, 0});
  ASSERT_TRUE(run(fw).branched);
  // Looks for this one line instead of comparing the whole console, so the test doesn't depend on
  // what else is printed about the undetermined state.
  EXPECT_NE(console().find("EFI stub: ERROR: Ignoring DTB from command line.\r\n"),
            std::string::npos);
}

TEST_F(Entry, RejectedProcessorStopsAtOnce) {
  // With this value the processor counts as one without LPAE. The checks below fix the order of
  // the road: the refusal comes before the loaded image is looked up and before the processor
  // state table is allocated or installed.
  cpu_regs_seam.id_mmfr0 = 4;
  const Outcome o = run(fw);
  EXPECT_FALSE(o.branched);
  EXPECT_EQ(o.status, EFI_UNSUPPORTED);
  EXPECT_EQ(console(), lines({"Entering in SVC mode with MMU enabled",
                              "ERROR: This LPAE kernel is not supported by your CPU"}));
  EXPECT_EQ(fw.calls(Service::HandleProtocol), 0u);
  EXPECT_TRUE(fw.pool_blocks().empty());
  EXPECT_EQ(fw.configuration_table_count(), 0u);
}

TEST_F(Entry, LoadedImageFoundWithoutARecordIsNoLoadedImage) {
  fw.set_load_options(u"console=ttyAMA0");
  // The lookup now succeeds but yields a null record. The road must test the pointer as well as
  // the status, and has to supply EFI_UNSUPPORTED itself, since the call reported no error. When
  // the call does fail, its own status is passed on, as the HandleProtocol row of the sweep shows.
  fw.install_protocol(fw.image_handle(), EFI_LOADED_IMAGE_PROTOCOL_GUID, nullptr);
  const Outcome o = run(fw);
  EXPECT_FALSE(o.branched);
  EXPECT_EQ(o.status, EFI_UNSUPPORTED);
  EXPECT_EQ(console(), lines({"Entering in SVC mode with MMU enabled",
                              "ERROR: Failed to get loaded image protocol"}));
  // Only the processor state table, as after any failure this early.
  EXPECT_TRUE(fw.page_allocations().empty());
  EXPECT_EQ(fw.pool_blocks().size(), 1u);
  EXPECT_EQ(fw.configuration_table_count(), 1u);
  EXPECT_NE(fw.configuration_table(MOVRA_CPU_STATE_TABLE_GUID), nullptr);
}

// The limit is the kernel address rounded down to 4 MiB plus 0x20000000. 0x40208000 rounds to
// 0x40000000 and gives 0x60000000; 0xdfc08000 rounds to 0xdfc00000 and gives 0xffc00000. From
// 0xe0000000 on the sum no longer fits in 32 bits, and 0xffffffff is expected instead of the small
// wrapped value.
TEST(InitrdLimit, FiveHundredTwelveMiBAboveTheKernelsFourMiBBlock) {
  const struct {
    uint32_t kernel, limit;
  } cases[] = {
      {0x40008000, 0x60000000},  // a multiple of 4 MiB + 0x8000
      {0x40208000, 0x60000000},  // an odd multiple of 2 MiB: B - 2 MiB + 512 MiB
      {0x00008000, 0x20000000},
      {0xdfc08000, 0xffc00000},  // the last block whose sum fits
      {0xe0008000, 0xffffffff},  // the sum would wrap to 0: clamped
      {0xffe08000, 0xffffffff},
  };
  for (const auto& c : cases) EXPECT_EQ(initrd_hard_limit(c.kernel), c.limit) << std::hex << c.kernel;
}

// ---- firmware property tables ------------------------------------------------

TEST(FirmwareProperties, FlatMapAndVirtualMapChoices) {
  // The first five fields are the input and the last two the expected globals. protection_low and
  // supported have an effect only when the flag before them installs the table.
  struct Case {
    bool properties;
    uint32_t protection_low;
    bool runtime;
    uint32_t supported;
    uint8_t novamap_option;
    uint8_t keep_flat, skip;
  };
  // For the runtime table it is bit 7 (0x80) that counts: 0x7f has every bit below it and still
  // means skip, while 0x80 alone means don't skip. In 0xffff4000 the low 14 bits are all zero, so
  // that row equals a table that supports nothing.
  const Case cases[] = {
      {false, 0, false, 0, 0, 0, 0},            // absent tables change nothing
      {false, 0, false, 0, 1, 0, 1},            // the option's choice stays
      {true, 1, false, 0, 0, 1, 0},
      {true, 0xfffffffe, false, 0, 0, 0, 0},    // only bit 0 counts
      {false, 0, true, 0x7f, 0, 0, 1},          // no SetVirtualAddressMap
      {false, 0, true, 0x80, 0, 0, 0},
      {false, 0, true, 0x3fff, 0, 0, 0},
      {false, 0, true, 0x3fff, 1, 0, 1},        // a table never clears the option
      {false, 0, true, 0xffff4000u, 0, 0, 1},   // bits above 13 are not taken
      {true, 3, true, 0, 0, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.properties << c.protection_low << c.runtime << " "
                                    << c.supported << " " << int(c.novamap_option));
    FakeFirmware fw;
    reset_road_globals();
    EFI_PROPERTIES_TABLE properties{};
    // The upper half is all ones in every row, so the attribute is never zero. A check for "not
    // zero", or one that read the wrong half, would ask for the flat map in the row with a low
    // half of 0.
    properties.MemoryProtectionAttribute = 0xffffffff00000000ull | c.protection_low;
    EFI_RT_PROPERTIES_TABLE runtime{};
    runtime.RuntimeServicesSupported = c.supported;
    if (c.properties) fw.add_configuration_table(EFI_PROPERTIES_TABLE_GUID, &properties);
    if (c.runtime) fw.add_configuration_table(EFI_RT_PROPERTIES_TABLE_GUID, &runtime);
    // Stands for the choice already made by the command line, so it has to be set before the
    // tables are applied: they may turn skipping on but must not turn it off.
    skip_virtual_map = c.novamap_option;
    keep_flat_runtime_map = 1;  // always written: no table means 0
    apply_firmware_properties();
    EXPECT_EQ(keep_flat_runtime_map, c.keep_flat);
    EXPECT_EQ(skip_virtual_map, c.skip);
  }
}

TEST_F(Entry, RuntimePropertiesWithoutVirtualMapSkipItOnTheRoad) {
  EFI_RT_PROPERTIES_TABLE runtime{};
  // Bit 7 is clear, so SetVirtualAddressMap counts as unsupported. This checks that the road
  // really applies the property table, which the test above does by a direct call.
  runtime.RuntimeServicesSupported = 0x7f;
  fw.add_configuration_table(EFI_RT_PROPERTIES_TABLE_GUID, &runtime);
  ASSERT_TRUE(run(fw).branched);
  EXPECT_EQ(skip_virtual_map, 1);
  EXPECT_EQ(fw.calls(Service::SetVirtualAddressMap), 0u);
}

// Fills the whole requested length with one fixed byte, so that each byte of the seed is known in
// advance. The algorithm argument is ignored.
EFI_STATUS steady_rng(EFI_RNG_PROTOCOL*, const EFI_GUID*, UINTN length, uint8_t* value) {
  memset(value, 0x5a, length);
  return EFI_SUCCESS;
}

TEST_F(Entry, SeedTableStaysWhenALaterStepFails) {
  EFI_RNG_PROTOCOL rng{};
  rng.GetRNG = steady_rng;
  fw.install_protocol(fw.add_handle(), EFI_RNG_PROTOCOL_GUID, &rng);
  // Fails every attempt, so the run can't branch. The firmware's EFI_DEVICE_ERROR doesn't reach
  // the caller, which gets EFI_LOAD_ERROR instead.
  fw.fail_always(Service::ExitBootServices, EFI_DEVICE_ERROR);
  const Outcome o = run(fw);
  ASSERT_FALSE(o.branched);
  EXPECT_EQ(o.status, EFI_LOAD_ERROR);
  const auto* seed =
      static_cast<const uint8_t*>(fw.configuration_table(MOVRA_RNG_SEED_TABLE_GUID));
  ASSERT_NE(seed, nullptr);
  // The table starts with a 4-byte length, of which this is the low byte, followed by 32 seed
  // bytes at offsets 4 to 35. The next two checks read the first and the last of them, so a short
  // fill would be noticed.
  EXPECT_EQ(seed[0], 32);
  EXPECT_EQ(seed[4], 0x5a);
  EXPECT_EQ(seed[35], 0x5a);
  // The seed is the one block of this memory type, and unlike the road's page allocations it is
  // meant to outlive a failed boot.
  EXPECT_EQ(fw.pool_blocks_of_type(EfiACPIReclaimMemory), 1u);
}

// ---- the memory-reservation table ---------------------------------------------

TEST(Memreserve, FailuresAreReportedAndLeaveNothing) {
  const struct {
    Service service;
    const char* message;
  } cases[] = {
      {Service::AllocatePool, "ERROR: Failed to allocate memreserve entry!"},
      {Service::InstallConfigurationTable, "ERROR: Failed to install memreserve config table!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    FakeFirmware fw;
    reset_road_globals();
    fw.fail_nth(c.service, 1, EFI_OUT_OF_RESOURCES);
    // Called directly and returning nothing, so a failure can be seen only through the console and
    // the state of the firmware. On the road the same failures merely cost the table, and the boot
    // continues.
    publish_empty_memreserve_table();
    EXPECT_EQ(narrow(fw.output_text()), lines({c.message}));
    EXPECT_EQ(fw.configuration_table(MOVRA_MEMRESERVE_TABLE_GUID), nullptr);
    // Matters most in the install row: the pool block has been allocated by then and must be freed
    // again, because no table refers to it.
    EXPECT_TRUE(fw.pool_blocks().empty());
    EXPECT_TRUE(fw.problems().empty());
  }
}

// ---- the fault sweep ---------------------------------------------------------------

struct Expected {
  // When this is true, check_outcome stops after the console, the problems and the branch. The
  // status and the two table flags of such a row aren't compared, and the rows fill them with 0
  // and false.
  bool boots;             // the road still reaches the kernel proper
  EFI_STATUS status;      // when it does not
  std::vector<std::string> messages;
  bool cpu_table;         // stays installed
  bool memreserve_table;  // stays installed
};

// These vectors are initialised in the order they are written, and each builds on an earlier one.
// Keep head above booting and booting above exiting, or a list would be built from an empty
// vector.
const std::vector<std::string> head = {"Entering in SVC mode with MMU enabled"};
// Takes the first list by value and appends to that copy, so shared lists such as head and booting
// stay as they are for the next row.
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
const std::vector<std::string> booting = with(head, {"Booting Movra Kernel...", "Generating empty DTB"});
const std::vector<std::string> exiting = with(booting, {"Exiting boot services..."});

// Console text and recorded problems are checked for either ending. A failed run is also checked
// for leftovers, because it returns to the firmware and must have given back whatever it doesn't
// leave installed.
void check_outcome(FakeFirmware& fw, const Outcome& o, const Expected& e) {
  EXPECT_EQ(narrow(fw.output_text()), lines(e.messages));
  for (const std::string& p : fw.problems()) ADD_FAILURE() << p;
  if (e.boots) {
    EXPECT_TRUE(o.branched);
    EXPECT_TRUE(fw.boot_services_exited());
    return;
  }
  // Ends just this function, not the calling test, so a sweep carries on with its next row.
  ASSERT_FALSE(o.branched);
  EXPECT_EQ(o.status, e.status);
  EXPECT_FALSE(fw.boot_services_exited());
  // Exactly what the road leaves installed on a failure, and nothing else.
  EXPECT_TRUE(fw.page_allocations().empty());
  // Each table that stays is backed by one pool block, so both counters rise together. Anything
  // else still allocated, such as the command line or a memory map, makes the block count too
  // high.
  uint32_t tables = 0, blocks = 0;
  if (e.cpu_table) {
    ++tables;
    ++blocks;
    EXPECT_NE(fw.configuration_table(MOVRA_CPU_STATE_TABLE_GUID), nullptr);
  }
  if (e.memreserve_table) {
    ++tables;
    ++blocks;
    EXPECT_NE(fw.configuration_table(MOVRA_MEMRESERVE_TABLE_GUID), nullptr);
  }
  EXPECT_EQ(fw.configuration_table_count(), tables);
  EXPECT_EQ(fw.pool_blocks().size(), blocks);
  EXPECT_EQ(fw.open_events(), 0u);
}

struct Sweep {
  Service service;
  // Element 0 tells what happens when the first call fails, element 1 the second, and so on. A new
  // call of the service on the road needs a row at the matching place, and the rows after it move
  // down.
  std::vector<Expected> nth;  // the road's calls of that service, in order
};

TEST(FaultSweep, EachAllocationAndTheExitFailInTurn) {
  const EFI_STATUS oor = EFI_OUT_OF_RESOURCES;
  // A failure before "Exiting boot services..." is printed returns its own status, while one after
  // it comes back as EFI_LOAD_ERROR. The processor state table stays once its install has worked,
  // and the reservation table joins it in rows that fail later. The rows that lose the reservation
  // table still boot, since its failure is only reported.
  const std::vector<Sweep> sweeps = {
      {Service::AllocatePool,
       {
           {false, oor, with(head, {"ERROR: allocate_pool() failed"}), false, false},
           {false, oor, with(head, {"ERROR: getting command line via LOADED_IMAGE_PROTOCOL"}), true,
            false},
           {false, oor, with(head, {"ERROR: Failed to parse options"}), true, false},
           {false, oor,
            with(head, {"Booting Movra Kernel...",
                        "ERROR: Unable to allocate memory for uncompressed kernel.",
                        "ERROR: Failed to relocate kernel"}),
            true, false},
           {true, 0,
            with(booting, {"ERROR: Failed to allocate memreserve entry!", "Exiting boot services..."}),
            false, false},
           {false, oor,
            with(booting, {"ERROR: Unable to retrieve UEFI memory map.",
                           "ERROR: Failed to update FDT and exit boot services"}),
            true, true},
           {false, EFI_LOAD_ERROR,
            with(exiting, {"ERROR: Exit boot services failed.",
                           "ERROR: Failed to update FDT and exit boot services"}),
            true, true},
       }},
      {Service::AllocatePages,
       {
           {false, EFI_NOT_FOUND,
            with(head, {"Booting Movra Kernel...",
                        "ERROR: Unable to allocate memory for uncompressed kernel.",
                        "ERROR: Failed to relocate kernel"}),
            true, false},
           {false, EFI_LOAD_ERROR,
            with(exiting, {"ERROR: Unable to allocate memory for new device tree.",
                           "ERROR: Failed to update FDT and exit boot services"}),
            true, true},
       }},
      {Service::ExitBootServices,
       {
           {false, EFI_LOAD_ERROR,
            with(exiting, {"ERROR: Exit boot services failed.",
                           "ERROR: Failed to update FDT and exit boot services"}),
            true, true},
       }},
      {Service::InstallConfigurationTable,
       {
           {false, oor, with(head, {"ERROR: install_configuration_table() failed"}), false, false},
           {true, 0,
            with(booting, {"ERROR: Failed to install memreserve config table!",
                           "Exiting boot services..."}),
            false, false},
       }},
      {Service::GetMemoryMap,
       {
           {false, oor,
            with(head, {"Booting Movra Kernel...",
                        "ERROR: Unable to allocate memory for uncompressed kernel.",
                        "ERROR: Failed to relocate kernel"}),
            true, false},
           {false, oor,
            with(booting, {"ERROR: Unable to retrieve UEFI memory map.",
                           "ERROR: Failed to update FDT and exit boot services"}),
            true, true},
           {false, EFI_LOAD_ERROR,
            with(exiting, {"ERROR: Exit boot services failed.",
                           "ERROR: Failed to update FDT and exit boot services"}),
            true, true},
       }},
      {Service::HandleProtocol,
       {
           {false, oor, with(head, {"ERROR: Failed to get loaded image protocol"}), true, false},
       }},
  };

  for (const Sweep& sweep : sweeps) {
    // The successful road makes exactly as many calls as the table lists,
    // so a call the table does not know about cannot go unswept.
    {
      FakeFirmware fw;
      reset_road_globals();
      shape_road_ram(fw);
      ASSERT_TRUE(run(fw).branched);
      // Also catches a row too many: its injected failure would never take place, and the run
      // would simply boot.
      EXPECT_EQ(fw.calls(sweep.service), sweep.nth.size()) << fake::service_name(sweep.service);
    }
    for (size_t n = 0; n < sweep.nth.size(); ++n) {
      SCOPED_TRACE(testing::Message() << fake::service_name(sweep.service) << " call " << n + 1);
      // Each row gets new firmware and reset globals, so call counts start at zero and nothing
      // left by the previous failure can reach this run.
      FakeFirmware fw;
      reset_road_globals();
      shape_road_ram(fw);
      // The count starts at 1, hence n + 1. The injected status is the same in every row, so a row
      // that expects another one, such as EFI_NOT_FOUND for the first AllocatePages, shows where
      // the road replaces it.
      fw.fail_nth(sweep.service, static_cast<uint32_t>(n + 1), oor);
      check_outcome(fw, run(fw), sweep.nth[n]);
    }
  }
}

TEST(FaultSweep, ExitRetriedOnceOnlyAfterInvalidParameter) {
  {
    FakeFirmware fw;
    reset_road_globals();
    shape_road_ram(fw);
    // In UEFI this status means that the map key is out of date, which a new memory map can cure.
    // The road therefore tries once more, and the second call goes through.
    fw.fail_nth(Service::ExitBootServices, 1, EFI_INVALID_PARAMETER);
    const Outcome o = run(fw);
    EXPECT_TRUE(o.branched);
    EXPECT_EQ(fw.calls(Service::ExitBootServices), 2u);
    EXPECT_TRUE(fw.problems().empty());
  }
  // A second refusal is final whatever its status. EFI_INVALID_PARAMETER is in the list because it
  // would otherwise ask for yet another try, and the count of 2 below rules out a loop.
  for (EFI_STATUS second : {EFI_INVALID_PARAMETER, EFI_DEVICE_ERROR}) {
    FakeFirmware fw;
    reset_road_globals();
    shape_road_ram(fw);
    fw.fail_nth(Service::ExitBootServices, 1, EFI_INVALID_PARAMETER);
    fw.fail_nth(Service::ExitBootServices, 2, second);
    check_outcome(fw, run(fw),
                  {false, EFI_LOAD_ERROR,
                   with(exiting, {"ERROR: Exit boot services failed.",
                                  "ERROR: Failed to update FDT and exit boot services"}),
                   true, true});
    EXPECT_EQ(fw.calls(Service::ExitBootServices), 2u);
  }
}

TEST(FaultSweep, FailedExitLeavesTheFirmwareTreeAlone) {
  FakeFirmware fw;
  reset_road_globals();
  shape_road_ram(fw);
  std::vector<uint8_t> firmware_tree(4096);
  ASSERT_EQ(fdt_create_empty_tree(firmware_tree.data(), firmware_tree.size()), 0);
  const std::vector<uint8_t> before = firmware_tree;
  fw.add_configuration_table(EFI_DTB_TABLE_GUID, firmware_tree.data());
  // Not EFI_INVALID_PARAMETER, so this one failure ends the boot without a retry. By then the tree
  // has been copied, and the road must free its copy while the original stays untouched.
  fw.fail_nth(Service::ExitBootServices, 1, EFI_DEVICE_ERROR);
  const Outcome o = run(fw);
  ASSERT_FALSE(o.branched);
  EXPECT_EQ(o.status, EFI_LOAD_ERROR);
  EXPECT_EQ(firmware_tree, before);
  EXPECT_TRUE(fw.page_allocations().empty());
  EXPECT_EQ(fw.pool_blocks().size(), 2u);  // CPU state and memory reservations
  EXPECT_TRUE(fw.problems().empty());
}

// A firmware tree that fails a rule of outside trees is reported and
// ignored: the road builds the empty tree and boots. Before, a misplaced or
// version-15 tree ended the boot in the copy step, and a looping property
// hung it after "Exiting boot services...".
TEST(FirmwareTree, OneThatFailsTheRulesIsIgnoredAndTheEmptyTreeBuilt) {
  std::vector<uint8_t> good(4096);
  ASSERT_EQ(fdt_create_empty_tree(good.data(), good.size()), 0);
  const int chosen = fdt_add_subnode(good.data(), 0, "chosen");
  ASSERT_GE(chosen, 0);
  ASSERT_EQ(fdt_setprop_string(good.data(), chosen, "stdout-path", "/uart"), 0);
  ASSERT_EQ(fdt_setprop_string(good.data(), 0, "model", "board"), 0);
  ASSERT_EQ(fdt_pack(good.data()), 0);
  good.resize(fdt_totalsize(good.data()));
  // Looked up after the last edit and after fdt_pack, because inserting a property moves what lies
  // behind it. The node has a single property, so the first one is "stdout-path".
  const int stdout_path =
      fdt_first_property_offset(good.data(), fdt_path_offset(good.data(), "/chosen"));
  ASSERT_GE(stdout_path, 0);
  // A property in the structure block is a 4-byte tag, a 4-byte length, a 4-byte name offset and
  // then the value, so the length word lies 4 bytes past the start.
  const uint32_t length_at = fdt_off_dt_struct(good.data()) + stdout_path + 4;

  const struct {
    const char* what;
    uint32_t shift;
    uint32_t version;
    bool looping;
    bool used;
  } rows[] = {
      {"as it is", 0, 17, false, true},
      {"2 past a word", 2, 17, false, false},
      // This tree has no value of 8 bytes or more off an 8-byte boundary,
      // so its layout is also that of version 15: only its version is wrong.
      {"a version-15 header", 0, 15, false, false},
      {"a looping property in /chosen", 0, 17, true, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    FakeFirmware fw;
    reset_road_globals();
    shape_road_ram(fw);
    // 64-bit elements give the block 8-byte alignment, so shift alone decides how the tree is
    // placed. Adding 7 before the division rounds up: a shift of 2 and 100 bytes need 109 / 8 = 13
    // elements, or 104 bytes.
    std::vector<uint64_t> block((r.shift + good.size() + 7) / 8);
    uint8_t* tree = reinterpret_cast<uint8_t*>(block.data()) + r.shift;
    memcpy(tree, good.data(), good.size());
    // Header words are big-endian, so the low byte is the last of its four. In the rows with 17
    // this writes the value that is already there.
    tree[23] = static_cast<uint8_t>(r.version);  // low byte of the version word
    if (r.version < 16) tree[27] = 2;            // and of the last compatible one
    if (r.looping) {
      // Big-endian 0xfffffff4, or -12 as a signed number. A walk steps over the 12 bytes of tag,
      // length and name offset and then over the value: 12 + 0xfffffff4 wraps to 0 in 32 bits, so
      // the next property would be this one again, without end.
      const uint8_t loop[] = {0xff, 0xff, 0xff, 0xf4};
      memcpy(tree + length_at, loop, 4);
    }
    // Taken after the damage is done, so the comparison below shows that the road neither repairs
    // nor changes the tree it rejects.
    const std::vector<uint8_t> before(tree, tree + good.size());
    fw.add_configuration_table(EFI_DTB_TABLE_GUID, tree);

    const Outcome o = run(fw);
    ASSERT_TRUE(o.branched) << "status " << std::hex << o.status << "\n" << narrow(fw.output_text());
    EXPECT_EQ(narrow(fw.output_text()),
              lines(r.used ? with(head, {"Booting Movra Kernel...",
                                         "Using DTB from configuration table",
                                         "Exiting boot services..."})
                           : with(head, {"Booting Movra Kernel...",
                                         "ERROR: Invalid header detected on UEFI supplied FDT, "
                                         "ignoring ...",
                                         "Generating empty DTB", "Exiting boot services..."})));
    EXPECT_EQ(std::vector<uint8_t>(tree, tree + good.size()), before) << "the firmware's tree";
    const void* built = reinterpret_cast<const void*>(static_cast<uintptr_t>(o.regs.tree));
    ASSERT_EQ(fdt_check_header(built), 0);
    // The empty tree is ours: two-cell root, no model; the copy keeps both.
    const fdt32_t* cells =
        static_cast<const fdt32_t*>(fdt_getprop(built, 0, "#address-cells", nullptr));
    // The good tree has no "#address-cells", so a copy of it yields null here and the left side is
    // false. Each row thus proves which of the two trees was handed over, independently of the
    // console text.
    EXPECT_EQ(cells != nullptr && fdt32_to_cpu(*cells) == 2, !r.used);
    EXPECT_EQ(fdt_getprop(built, 0, "model", nullptr) != nullptr, r.used);
    EXPECT_GE(fdt_path_offset(built, "/chosen"), 0);
    // These tests don't use the Entry fixture, so no TearDown reports the recorded problems and
    // the loop has to do it for each firmware.
    for (const std::string& p : fw.problems()) ADD_FAILURE() << p;
  }
}

}  // namespace
