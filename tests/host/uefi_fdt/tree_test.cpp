// The new device tree: copy or creation, /chosen and its placeholders,
// reservation entries, and the checks on the tree it starts from.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/host/support/dtc_trees.h"
#include "tests/host/support/fake_firmware.h"
#include "tests/host/support/hand_trees.h"
#include "tests/host/uefi_fdt/tree_util.h"
#include "uefi/console/console.h"
#include "uefi/fdt/device_tree.h"

namespace {

using fake::FakeFirmware;
using namespace tree_util;

constexpr uint64_t ALL_ONES_64 = ~0ull;
constexpr uint32_t ALL_ONES_32 = ~0u;

class FillChosenNode : public testing::Test {
 protected:
  FakeFirmware fw;
  std::vector<uint8_t> pages = std::vector<uint8_t>(NEW_TREE_BYTES, 0xaf);
  void* tree() { return pages.data(); }
  uint64_t system_table_address() const {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(system_table));
  }
  std::string out() { return fake::printable(fw.output_text()); }

  void expect_copied_whole(const dtc_trees::Exact& old);

  // The facts every successful construction leaves, whatever the source.
  void expect_common_result() {
    ASSERT_EQ(fdt_check_header(tree()), 0);
    EXPECT_EQ(fdt_num_mem_rsv(tree()), 0);
    EXPECT_EQ(fdt_totalsize(tree()), used_bytes(tree())) << "not packed";
    EXPECT_LT(fdt_totalsize(tree()), NEW_TREE_BYTES);
    EXPECT_EQ(prop64(tree(), "/chosen", "movra,uefi-system-table"), system_table_address());
    EXPECT_EQ(prop64(tree(), "/chosen", "movra,uefi-mmap-start"), ALL_ONES_64);
    EXPECT_EQ(prop32(tree(), "/chosen", "movra,uefi-mmap-size"), ALL_ONES_32);
    EXPECT_EQ(prop32(tree(), "/chosen", "movra,uefi-mmap-desc-size"), ALL_ONES_32);
    EXPECT_EQ(prop32(tree(), "/chosen", "movra,uefi-mmap-desc-ver"), ALL_ONES_32);
  }
};

// An old tree the firmware or a file might give: /chosen with values this
// code writes and one it never touches, another node, reservations.
std::vector<uint8_t> old_tree_with_chosen(int reservations) {
  return make_tree([&](void* t) {
    set_be32(t, 0, "#address-cells", 1);
    const int memory = fdt_add_subnode(t, 0, "memory");
    set_be32(t, memory, "reg", 0x40000000);
    const int chosen = fdt_add_subnode(t, 0, "chosen");
    ASSERT_EQ(fdt_setprop_string(t, chosen, "bootargs", "old words"), 0);
    ASSERT_EQ(fdt_setprop_u64(t, chosen, "movra,initrd-start", 0x11111111), 0);
    ASSERT_EQ(fdt_setprop_u64(t, chosen, "movra,initrd-end", 0x22222222), 0);
    ASSERT_EQ(fdt_setprop_string(t, chosen, "stdout-path", "/pl011@9000000"), 0);
    // A short placeholder of a previous stage: replaced, not kept at 4 bytes.
    set_be32(t, chosen, "movra,uefi-mmap-start", 7);
    for (int i = 0; i < reservations; ++i)
      ASSERT_EQ(fdt_add_mem_rsv(t, 0x48000000ull + i * 0x100000ull, 0x1000), 0);
  });
}

TEST_F(FillChosenNode, WithoutOldTreeCreatesOneWithTwoCellRootAndChosen) {
  ASSERT_EQ(fill_chosen_node(tree(), nullptr, 0, "console=ttyAMA0 root=/dev/vda", 0x48000000,
                             0x123000),
            EFI_SUCCESS);
  expect_common_result();
  EXPECT_EQ(prop32(tree(), "/", "#address-cells"), 2u);
  EXPECT_EQ(prop32(tree(), "/", "#size-cells"), 2u);
  EXPECT_EQ(prop_string(tree(), "/chosen", "bootargs"), "console=ttyAMA0 root=/dev/vda");
  EXPECT_EQ(prop64(tree(), "/chosen", "movra,initrd-start"), 0x48000000u);
  EXPECT_EQ(prop64(tree(), "/chosen", "movra,initrd-end"), 0x48123000u);
  // Exactly these, in whatever order the library keeps them.
  std::vector<std::string> names = prop_names(tree(), "/chosen");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"bootargs", "movra,initrd-end", "movra,initrd-start",
                                      "movra,uefi-mmap-desc-size", "movra,uefi-mmap-desc-ver",
                                      "movra,uefi-mmap-size", "movra,uefi-mmap-start",
                                      "movra,uefi-system-table"}));
  EXPECT_EQ(out(), "");
}

// Without an old tree the new one starts as the library's own empty tree:
// the same header versions, and a root with nothing but what is added here.
TEST_F(FillChosenNode, WithoutOldTreeStartsAsTheLibrarysEmptyTree) {
  std::vector<uint8_t> library(4096);
  ASSERT_EQ(fdt_create_empty_tree(library.data(), static_cast<int>(library.size())), 0);
  ASSERT_EQ(fill_chosen_node(tree(), nullptr, 0, nullptr, 0, 0), EFI_SUCCESS);
  expect_common_result();
  EXPECT_EQ(fdt_version(tree()), fdt_version(library.data()));
  EXPECT_EQ(fdt_last_comp_version(tree()), fdt_last_comp_version(library.data()));
  EXPECT_EQ(fdt_boot_cpuid_phys(tree()), fdt_boot_cpuid_phys(library.data()));
  EXPECT_STREQ(fdt_get_name(tree(), 0, nullptr), fdt_get_name(library.data(), 0, nullptr));
  std::vector<std::string> root = prop_names(tree(), "/");
  std::sort(root.begin(), root.end());
  EXPECT_EQ(root, (std::vector<std::string>{"#address-cells", "#size-cells"}));
  int children = 0, only = -1;
  for (int n = fdt_first_subnode(tree(), 0); n >= 0; n = fdt_next_subnode(tree(), n), ++children)
    only = n;
  EXPECT_EQ(children, 1);
  EXPECT_STREQ(fdt_get_name(tree(), only, nullptr), "chosen");
}

TEST_F(FillChosenNode, WritesBootargsAndInitrdOnlyWhenGiven) {
  const struct {
    const char* command_line;
    uint64_t initrd_address, initrd_size;
  } cases[] = {
      {nullptr, 0, 0},
      {"", 0x48000000, 0},  // an address without a size is no ramdisk
      {nullptr, 0, 0x1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command_line ? "empty line" : "no line");
    ASSERT_EQ(fill_chosen_node(tree(), nullptr, 0, c.command_line, c.initrd_address,
                               c.initrd_size),
              EFI_SUCCESS);
    expect_common_result();
    EXPECT_FALSE(has_prop(tree(), "/chosen", "bootargs"));
    EXPECT_EQ(has_prop(tree(), "/chosen", "movra,initrd-start"), c.initrd_size != 0);
    EXPECT_EQ(has_prop(tree(), "/chosen", "movra,initrd-end"), c.initrd_size != 0);
    if (c.initrd_size != 0) {
      EXPECT_EQ(prop64(tree(), "/chosen", "movra,initrd-end"), c.initrd_size);
    }
  }
}

TEST_F(FillChosenNode, RamdiskPropertiesThatDoNotFitFail) {
  // Each new property takes its tag, length and name words, its value and
  // its name in the strings block.
  constexpr uint32_t kStartNeeds = 12 + 8 + sizeof "movra,initrd-start";
  constexpr uint32_t kEndNeeds = 12 + 8 + sizeof "movra,initrd-end";
  static_assert(kEndNeeds < kStartNeeds);
  const struct {
    uint32_t room;
    bool fits;
  } cases[] = {
      {24, false},                           // neither fits
      {kStartNeeds - 1, false},              // the end alone would
      {kStartNeeds + kEndNeeds - 1, false},  // the start alone would
      {kStartNeeds + kEndNeeds, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.room);
    // The system table and the memory-map properties are at their final
    // sizes: writing them takes no room.
    const std::vector<uint8_t> old = tree_leaving(c.room, true, true);
    ASSERT_FALSE(old.empty());
    const uint32_t held = static_cast<uint32_t>(old.size());
    EXPECT_EQ(fill_chosen_node(tree(), old.data(), held, nullptr, 0x48000000, 0x1000),
              c.fits ? EFI_SUCCESS : EFI_LOAD_ERROR);
    if (c.fits) {
      EXPECT_EQ(prop64(tree(), "/chosen", "movra,initrd-end"), 0x48001000u);
    }
    // Without a ramdisk nothing needs room.
    ASSERT_EQ(fill_chosen_node(tree(), old.data(), held, nullptr, 0, 0), EFI_SUCCESS);
    expect_common_result();
    EXPECT_FALSE(has_prop(tree(), "/chosen", "movra,initrd-start"));
  }
  EXPECT_EQ(out(), "");
}

TEST_F(FillChosenNode, InitrdEndCarriesIntoTheHighCell) {
  ASSERT_EQ(fill_chosen_node(tree(), nullptr, 0, nullptr, 0xfff00000u, 0x200000), EFI_SUCCESS);
  EXPECT_EQ(prop(tree(), "/chosen", "movra,initrd-start"),
            (std::vector<uint8_t>{0, 0, 0, 0, 0xff, 0xf0, 0, 0}));
  EXPECT_EQ(prop(tree(), "/chosen", "movra,initrd-end"),
            (std::vector<uint8_t>{0, 0, 0, 1, 0, 0x10, 0, 0}));
}

TEST_F(FillChosenNode, OldTreeIsCopiedWithReservationsDroppedAndLeftUnchanged) {
  const std::vector<uint8_t> old = old_tree_with_chosen(3);
  ASSERT_EQ(fdt_num_mem_rsv(old.data()), 3);
  const std::vector<uint8_t> before = old;

  ASSERT_EQ(fill_chosen_node(tree(), old.data(), static_cast<uint32_t>(old.size()), "new words",
                             0x49000000, 0x8000),
            EFI_SUCCESS);
  expect_common_result();
  EXPECT_EQ(old, before) << "the old tree was written";
  EXPECT_EQ(prop_string(tree(), "/chosen", "bootargs"), "new words");
  EXPECT_EQ(prop64(tree(), "/chosen", "movra,initrd-start"), 0x49000000u);
  EXPECT_EQ(prop64(tree(), "/chosen", "movra,initrd-end"), 0x49008000u);
  EXPECT_EQ(prop_string(tree(), "/chosen", "stdout-path"), "/pl011@9000000");
  EXPECT_EQ(prop32(tree(), "/memory", "reg"), 0x40000000u);
  EXPECT_EQ(prop32(tree(), "/", "#address-cells"), 1u) << "an old root keeps its cells";
  EXPECT_FALSE(has_prop(tree(), "/", "#size-cells"));
  EXPECT_EQ(out(), "");
}

TEST_F(FillChosenNode, OldValuesSurviveWhenNothingReplacesThem) {
  const std::vector<uint8_t> old = old_tree_with_chosen(1);
  ASSERT_EQ(fill_chosen_node(tree(), old.data(), 0, "", 0x49000000, 0), EFI_SUCCESS);
  expect_common_result();
  EXPECT_EQ(prop_string(tree(), "/chosen", "bootargs"), "old words");
  EXPECT_EQ(prop64(tree(), "/chosen", "movra,initrd-start"), 0x11111111u);
  EXPECT_EQ(prop64(tree(), "/chosen", "movra,initrd-end"), 0x22222222u);
}

TEST_F(FillChosenNode, OldTreeWithoutChosenGetsOne) {
  const std::vector<uint8_t> old = make_tree([](void* t) { fdt_add_subnode(t, 0, "cpus"); });
  ASSERT_EQ(fill_chosen_node(tree(), old.data(), static_cast<uint32_t>(old.size()), "x", 0, 0),
            EFI_SUCCESS);
  expect_common_result();
  EXPECT_GE(node(tree(), "/cpus"), 0);
  EXPECT_EQ(prop_string(tree(), "/chosen", "bootargs"), "x");
}

TEST_F(FillChosenNode, HeldSizeAgainstTotalSize) {
  const std::vector<uint8_t> old = old_tree_with_chosen(0);
  const uint32_t total = fdt_totalsize(old.data());
  const struct {
    uint32_t held;
    bool ok;
  } cases[] = {{total, true}, {0, true}, {total + 100, true}, {total - 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held);
    fw.clear_output();
    EXPECT_EQ(fill_chosen_node(tree(), old.data(), c.held, "a", 0, 0),
              c.ok ? EFI_SUCCESS : EFI_LOAD_ERROR);
    EXPECT_EQ(out(), c.ok ? "" : "EFI stub: ERROR: Truncated device tree! foo!\\r\\n");
  }
}

TEST_F(FillChosenNode, BufferShorterThanAHeaderIsNotRead) {
  // The first bytes of a valid tree in a block of exactly that size: any
  // read of the full header runs past it, which the address sanitizer shows.
  const std::vector<uint8_t> old = old_tree_with_chosen(0);
  for (uint32_t held : {1u, 16u, static_cast<uint32_t>(sizeof(fdt_header) - 1)}) {
    SCOPED_TRACE(held);
    fw.clear_output();
    std::unique_ptr<uint8_t[]> shortened(new uint8_t[held]);
    memcpy(shortened.get(), old.data(), held);
    EXPECT_EQ(fill_chosen_node(tree(), shortened.get(), held, "a", 0, 0), EFI_LOAD_ERROR);
    // No header fits, so it is the header that is not valid.
    EXPECT_EQ(out(), "EFI stub: ERROR: Device Tree header not valid!\\r\\n");
  }
}

TEST_F(FillChosenNode, InvalidHeaderIsReported) {
  std::vector<uint8_t> old = old_tree_with_chosen(0);
  old[0] ^= 0x01;  // magic
  EXPECT_EQ(fill_chosen_node(tree(), old.data(), static_cast<uint32_t>(old.size()), "a", 0, 0),
            EFI_LOAD_ERROR);
  EXPECT_EQ(out(), "EFI stub: ERROR: Device Tree header not valid!\\r\\n");
}

TEST_F(FillChosenNode, ReservationMapWithoutEndEntryIsAnInvalidHeader) {
  // The map starts 8 bytes before the end: no 16-byte entry, let alone the
  // terminating one, fits. The header checks alone accept it.
  for (uint32_t from_end : {8u, 16u}) {
    SCOPED_TRACE(from_end);
    fw.clear_output();
    std::vector<uint8_t> old = old_tree_with_chosen(0);
    // Entries are 8-aligned in a tree; the broken map is only unterminated.
    const uint32_t total = (static_cast<uint32_t>(old.size()) + 7) & ~7u;
    old.resize(total, 0);
    fdt_set_totalsize(old.data(), total);
    fdt_set_off_mem_rsvmap(old.data(), total - from_end);
    if (from_end == 16) memset(old.data() + total - 16, 0x11, 16);  // one entry, no end
    ASSERT_EQ(fdt_check_header(old.data()), 0);
    EXPECT_EQ(fill_chosen_node(tree(), old.data(), total, "a", 0, 0), EFI_LOAD_ERROR);
    EXPECT_EQ(out(), "EFI stub: ERROR: Device Tree header not valid!\\r\\n");
  }
}

TEST_F(FillChosenNode, MisalignedBlockIsAnInvalidHeader) {
  // Two bytes put in before the block, every offset after them moved on:
  // the header checks alone accept it, and the sanitizer sees any read of
  // the block's words in place.
  const struct {
    const char* what;
    bool reservations;
  } cases[] = {{"reservation map", true}, {"structure block", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fw.clear_output();
    const std::vector<uint8_t> good = old_tree_with_chosen(1);
    const uint32_t at = c.reservations ? fdt_off_mem_rsvmap(good.data()) : fdt_off_dt_struct(good.data());
    std::vector<uint8_t> old(good.begin(), good.begin() + at);
    old.insert(old.end(), {0, 0});
    old.insert(old.end(), good.begin() + at, good.end());
    fdt_set_totalsize(old.data(), fdt_totalsize(good.data()) + 2);
    if (c.reservations) fdt_set_off_mem_rsvmap(old.data(), at + 2);
    if (fdt_off_dt_struct(good.data()) >= at) fdt_set_off_dt_struct(old.data(), fdt_off_dt_struct(good.data()) + 2);
    fdt_set_off_dt_strings(old.data(), fdt_off_dt_strings(good.data()) + 2);
    ASSERT_EQ(fdt_check_header(old.data()), 0);
    EXPECT_EQ(fill_chosen_node(tree(), old.data(), static_cast<uint32_t>(old.size()), "a", 0, 0),
              EFI_LOAD_ERROR);
    EXPECT_EQ(out(), "EFI stub: ERROR: Device Tree header not valid!\\r\\n");
  }
}

TEST_F(FillChosenNode, TreeOlderThanVersion16IsAnInvalidHeader) {
  // The header checks accept versions from 2 on, but the library's copy of
  // an old layout is not a sound tree of version 17.
  const struct {
    uint32_t version;
    EFI_STATUS want;
  } cases[] = {{3, EFI_LOAD_ERROR}, {15, EFI_LOAD_ERROR}, {16, EFI_SUCCESS}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    fw.clear_output();
    std::vector<uint8_t> old = old_tree_with_chosen(1);
    fdt_set_version(old.data(), c.version);
    fdt_set_last_comp_version(old.data(), 2);
    ASSERT_EQ(fdt_check_header(old.data()), 0);
    EXPECT_EQ(fill_chosen_node(tree(), old.data(), static_cast<uint32_t>(old.size()), "a", 0, 0),
              c.want);
    EXPECT_EQ(out(), c.want == EFI_SUCCESS ? "" : "EFI stub: ERROR: Device Tree header not valid!\\r\\n");
  }
}

// Every node of `old` is in `tree` under the same path, with each of its
// properties holding the same bytes.
void expect_old_nodes_kept(const void* old, const void* tree) {
  int nodes = 0;
  for (int n = fdt_next_node(old, -1, nullptr); n >= 0; n = fdt_next_node(old, n, nullptr)) {
    ++nodes;
    char path[2048];
    ASSERT_EQ(fdt_get_path(old, n, path, sizeof path), 0);
    SCOPED_TRACE(path);
    const int copy = fdt_path_offset(tree, path);
    ASSERT_GE(copy, 0) << "node lost";
    int p;
    fdt_for_each_property_offset(p, old, n) {
      const char* name = nullptr;
      int length = 0;
      const void* value = fdt_getprop_by_offset(old, p, &name, &length);
      ASSERT_NE(value, nullptr);
      int kept_length = -1;
      const void* kept = fdt_getprop(tree, copy, name, &kept_length);
      ASSERT_NE(kept, nullptr) << name << " lost";
      EXPECT_EQ(std::vector<uint8_t>(static_cast<const uint8_t*>(kept),
                                     static_cast<const uint8_t*>(kept) + kept_length),
                std::vector<uint8_t>(static_cast<const uint8_t*>(value),
                                     static_cast<const uint8_t*>(value) + length))
          << name;
    }
  }
  EXPECT_GT(nodes, 0);
}

// With its size given and unknown, `old` is copied with every node and
// property it had.
void FillChosenNode::expect_copied_whole(const dtc_trees::Exact& old) {
  for (uint32_t held : {old.size, 0u}) {
    SCOPED_TRACE(held);
    ASSERT_EQ(fill_chosen_node(tree(), old.data(), held, nullptr, 0, 0), EFI_SUCCESS) << out();
    expect_common_result();
    expect_old_nodes_kept(old.data(), tree());
  }
}

TEST_F(FillChosenNode, SoundTreesOfEveryShapeKeepTheirNodes) {
  for (const dtc_trees::Variant& v : dtc_trees::kSoundVariants) {
    SCOPED_TRACE(dtc_trees::describe(v));
    fw.clear_output();
    const dtc_trees::Exact old = dtc_trees::exact_copy(dtc_trees::compile(v));
    ASSERT_GT(old.size, 0u);
    expect_copied_whole(old);
    EXPECT_EQ(out(), "");
  }
}

TEST_F(FillChosenNode, Version16StringsRightAfterTheHeaderAreCopied) {
  // A version-16 header is 36 bytes: a strings block may start at 36.
  const dtc_trees::Exact old = dtc_trees::memory_1g_strings_after_v16_header();
  ASSERT_GT(old.size, 0u);
  expect_copied_whole(old);
  EXPECT_EQ(prop_string(tree(), "/memory@40000000", "device_type"), "memory");
}

TEST_F(FillChosenNode, LengthsTheLibraryCannotStepOverAreAnInvalidHeader) {
  // A "dtb=" file's tree whose property length stops the library's walk:
  // before the walk it hung the boot after "Exiting boot services...".
  // /chosen and the last node, serial@9000000.
  const struct {
    const char *node, *prop;
    uint32_t length;
  } rows[] = {{"/chosen", "bootargs", dtc_trees::kOverflowingLength},
              {"/serial@9000000", "status", dtc_trees::kOverflowingLength},
              {"/chosen", "bootargs", dtc_trees::kLoopingLength},
              {"/serial@9000000", "status", dtc_trees::kLoopingLength}};
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << r.node << " length 0x" << std::hex << r.length);
    fw.clear_output();
    dtc_trees::Exact old = dtc_trees::exact_copy(dtc_trees::compile(dtc_trees::source("shapes")));
    ASSERT_GT(old.size, 0u);
    const uint32_t at = dtc_trees::property_length_at(old.data(), r.node, r.prop);
    ASSERT_NE(at, 0u);
    dtc_trees::set_be32_at(old.data(), at, r.length);
    ASSERT_EQ(fdt_check_header(old.data()), 0);
    EXPECT_EQ(fill_chosen_node(tree(), old.data(), old.size, "a", 0, 0), EFI_LOAD_ERROR);
    EXPECT_EQ(out(), "EFI stub: ERROR: Device Tree header not valid!\\r\\n");
  }
}

// Trees the library cannot read as laid: no single root at the structure
// block's start, or names that the copy, stamped 17, would hold to a
// strings block too short for them and write the road's own names over.
constexpr struct {
  const char* what;
  const char* hex;
} kTreesWithoutOneRootOrWithNamesPastTheStrings[] = {
    {"a second top-level node", hand_trees::kTwoRoots},
    {"a NOP before the root", hand_trees::kNopBeforeRoot},
    {"no node at all", hand_trees::kOnlyEnd},
    {"version 16, a name past the strings block's size", hand_trees::kNamesPastTheStrings},
};

TEST_F(FillChosenNode, TreesWithoutOneRootOrWithNamesPastTheStringsAreAnInvalidHeader) {
  for (const auto& r : kTreesWithoutOneRootOrWithNamesPastTheStrings) {
    SCOPED_TRACE(r.what);
    const dtc_trees::Exact old = dtc_trees::exact_copy(hand_trees::from_hex(r.hex));
    ASSERT_EQ(fdt_check_header(old.data()), 0) << "only the structure or the names are wrong";
    for (uint32_t held : {old.size, 0u}) {
      fw.clear_output();
      EXPECT_EQ(fill_chosen_node(tree(), old.data(), held, "a", 0, 0), EFI_LOAD_ERROR);
      EXPECT_EQ(out(), "EFI stub: ERROR: Device Tree header not valid!\\r\\n");
    }
  }
}

TEST_F(FillChosenNode, TreeLargerThanTwoMebibytesDoesNotOpen) {
  // Valid, in order, with a total size just over the new tree's pages.
  const uint32_t room = NEW_TREE_BYTES + 8;
  std::vector<uint8_t> old(room);
  ASSERT_EQ(fdt_create_empty_tree(old.data(), static_cast<int>(room)), 0);
  ASSERT_EQ(fdt_totalsize(old.data()), room);
  EXPECT_EQ(fill_chosen_node(tree(), old.data(), room, "a", 0, 0), EFI_LOAD_ERROR);
  EXPECT_EQ(out(), "") << "the common message is the caller's";

  // The same contents packed fit.
  ASSERT_EQ(fdt_pack(old.data()), 0);
  EXPECT_EQ(fill_chosen_node(tree(), old.data(), room, "a", 0, 0), EFI_SUCCESS);
}

TEST_F(FillChosenNode, QuietKeepsTheErrorMessages) {
  // Errors are level 3, below the "quiet" threshold of 4.
  const int32_t saved = console_threshold;
  console_threshold = 4;
  std::vector<uint8_t> old = old_tree_with_chosen(0);
  old[3] = 0;  // magic
  EXPECT_EQ(fill_chosen_node(tree(), old.data(), 0, "a", 0, 0), EFI_LOAD_ERROR);
  console_threshold = saved;
  EXPECT_EQ(out(), "EFI stub: ERROR: Device Tree header not valid!\\r\\n");
}

class FindFirmwareDeviceTree : public testing::Test {
 protected:
  FakeFirmware fw;
};

TEST_F(FindFirmwareDeviceTree, AbsentValidAndInvalid) {
  uint32_t size = 0x5a5a;
  EXPECT_EQ(find_firmware_device_tree(&size), nullptr);
  EXPECT_EQ(size, 0x5a5au);
  EXPECT_EQ(fake::printable(fw.output_text()), "");

  std::vector<uint8_t> bad = old_tree_with_chosen(0);
  bad[1] = 0;
  fw.add_configuration_table(EFI_DTB_TABLE_GUID, bad.data());
  EXPECT_EQ(find_firmware_device_tree(&size), nullptr);
  EXPECT_EQ(size, 0x5a5au);
  EXPECT_EQ(fake::printable(fw.output_text()),
            "EFI stub: ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\\r\\n");
}

// A firmware tree that fails any rule of a file's tree is ignored the same
// way as one with a bad magic, before the library reads it in place.
TEST_F(FindFirmwareDeviceTree, TreesThatFailTheRulesAreIgnored) {
  const std::vector<uint8_t> good = dtc_trees::compile(dtc_trees::source("shapes"));
  ASSERT_FALSE(good.empty());
  const uint32_t in_chosen = dtc_trees::property_length_at(good.data(), "/chosen", "bootargs");
  const uint32_t in_last = dtc_trees::property_length_at(good.data(), "/serial@9000000", "status");
  ASSERT_NE(in_chosen * in_last, 0u);
  const struct {
    const char* what;
    const char* options;  // dtc's
    uint32_t shift;       // bytes past an 8-byte boundary
    uint32_t version;     // written over dtc's
    uint32_t looping_at;
    bool valid;
  } rows[] = {
      {"2 past a word", "", 2, 17, 0, false},
      {"1 past a word", "", 1, 17, 0, false},
      {"4 past 8 bytes, word-aligned", "", 4, 17, 0, true},
      // Laid out with 8-aligned values as version 3 and earlier are, so
      // that only its version is wrong.
      {"a version-15 header", "-V 3", 0, 15, 0, false},
      {"a version-16 header", "-V 16", 0, 16, 0, true},
      {"a looping property in /chosen", "", 0, 17, in_chosen, false},
      {"a looping property in the last node", "", 0, 17, in_last, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    fw.clear_output();
    const std::vector<uint8_t> blob = dtc_trees::compile(dtc_trees::source("shapes"), r.options);
    ASSERT_FALSE(blob.empty());
    // The tree ends its block, so the sanitizer sees any read past it.
    std::unique_ptr<uint64_t[]> block(new uint64_t[(r.shift + blob.size() + 7) / 8]);
    uint8_t* at = reinterpret_cast<uint8_t*>(block.get()) + r.shift;
    memcpy(at, blob.data(), blob.size());
    // Written byte by byte: the library's setters are word stores.
    dtc_trees::set_be32_at(at, 20, r.version);
    if (r.looping_at) dtc_trees::set_be32_at(at, r.looping_at, dtc_trees::kLoopingLength);
    ASSERT_EQ(fw.install_configuration_table(&EFI_DTB_TABLE_GUID, at), EFI_SUCCESS);
    uint32_t size = 0x5a5a;
    EXPECT_EQ(find_firmware_device_tree(&size), r.valid ? at : nullptr);
    EXPECT_EQ(size, r.valid ? blob.size() : 0x5a5au);
    EXPECT_EQ(fake::printable(fw.output_text()),
              r.valid ? ""
                      : "EFI stub: ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\\r\\n");
  }
}

TEST_F(FindFirmwareDeviceTree, TreesWithoutOneRootOrWithNamesPastTheStringsAreIgnored) {
  for (const auto& r : kTreesWithoutOneRootOrWithNamesPastTheStrings) {
    SCOPED_TRACE(r.what);
    fw.clear_output();
    const dtc_trees::Exact table = dtc_trees::exact_copy(hand_trees::from_hex(r.hex));
    ASSERT_EQ(fw.install_configuration_table(&EFI_DTB_TABLE_GUID, table.data()), EFI_SUCCESS);
    uint32_t size = 0x5a5a;
    EXPECT_EQ(find_firmware_device_tree(&size), nullptr);
    EXPECT_EQ(size, 0x5a5au);
    EXPECT_EQ(fake::printable(fw.output_text()),
              "EFI stub: ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\\r\\n");
  }
}

TEST_F(FindFirmwareDeviceTree, SoundTreesOfEveryShapeAreTaken) {
  for (const dtc_trees::Variant& v : dtc_trees::kSoundVariants) {
    SCOPED_TRACE(dtc_trees::describe(v));
    const dtc_trees::Exact tree = dtc_trees::exact_copy(dtc_trees::compile(v));
    ASSERT_GT(tree.size, 0u);
    ASSERT_EQ(fw.install_configuration_table(&EFI_DTB_TABLE_GUID, tree.data()), EFI_SUCCESS);
    uint32_t size = 0;
    EXPECT_EQ(find_firmware_device_tree(&size), tree.data());
    EXPECT_EQ(size, tree.size);
  }
  EXPECT_EQ(fake::printable(fw.output_text()), "");
}

TEST_F(FindFirmwareDeviceTree, ValidTreeAndItsSize) {
  // Padded so that the header's size, not the bytes in use, is reported.
  std::vector<uint8_t> good = old_tree_with_chosen(2);
  good.resize(good.size() + 4096);
  ASSERT_EQ(fdt_open_into(good.data(), good.data(), static_cast<int>(good.size())), 0);
  fw.add_configuration_table(EFI_DTB_TABLE_GUID, good.data());
  uint32_t size = 0;
  EXPECT_EQ(find_firmware_device_tree(&size), good.data());
  EXPECT_EQ(size, good.size());
  EXPECT_EQ(fake::printable(fw.output_text()), "");
}

}  // namespace
