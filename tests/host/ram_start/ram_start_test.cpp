// RAM-start check on device trees compiled from the .dts fixtures beside
// this file. Each tree is copied into a buffer of exactly its size, so a
// read past its end trips the address sanitizer.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include "libfdt.h"
}
#include "startup/ram_start.h"
#include "tests/host/support/dtc_trees.h"
#include "tests/host/support/hand_trees.h"

namespace {

constexpr uint32_t GiB = 0x40000000u;
constexpr uint32_t MiB = 0x100000u;

std::vector<uint8_t> compile_fixture(const std::string& name) {
  return dtc_trees::compile(std::string(MOVRA_TOP) + "/tests/host/ram_start/fixtures/" + name + ".dts");
}

// A tree in a heap block of exactly its own size.
using Tree = dtc_trees::Exact;

Tree load_tree(const std::string& name) {
  static std::map<std::string, std::vector<uint8_t>> cache;
  auto it = cache.find(name);
  if (it == cache.end()) it = cache.emplace(name, compile_fixture(name)).first;
  return dtc_trees::exact_copy(it->second);
}

// Where a case moves the tree or one of its blocks, and by how many bytes.
enum class Moved { kNothing, kBlobAddress, kStructBlock, kStringsBlock };

struct Case {
  const char* fixture;
  uint32_t guess;
  uint32_t expected;
  Moved moved = Moved::kNothing;
  uint32_t by = 0;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.fixture << " guess 0x" << std::hex << c.guess;
}

constexpr size_t kTotalSize = 4, kOffStruct = 8, kOffStrings = 12;

uint32_t header_word(const uint8_t* tree, size_t at) {
  return (uint32_t{tree[at]} << 24) | (uint32_t{tree[at + 1]} << 16) | (uint32_t{tree[at + 2]} << 8) |
         tree[at + 3];
}

void set_header_word(uint8_t* tree, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) tree[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

// The same tree placed `by` bytes into its heap block (which still ends with
// the tree), or with filler put in front of its structure or strings block so
// that only that block's offset moves by `by` and the other stays aligned
// (header offsets and total size follow, so the library still accepts it).
struct PlacedTree {
  Tree block;
  size_t at = 0;
  uint8_t* data() const { return block.data() + at; }
};

PlacedTree place_tree(const Tree& tree, Moved moved, uint32_t by) {
  const uint32_t off_struct = header_word(tree.data(), kOffStruct);
  const uint32_t off_strings = header_word(tree.data(), kOffStrings);
  uint32_t before_struct = 0, before_strings = 0;
  if (moved == Moved::kStructBlock) {
    before_struct = by;
    before_strings = (4 - by % 4) % 4;
  } else if (moved == Moved::kStringsBlock) {
    before_strings = by;
  }
  PlacedTree placed;
  placed.at = moved == Moved::kBlobAddress ? by : 0;
  placed.block.size = placed.at + tree.size + before_struct + before_strings;
  placed.block.bytes.reset(new uint8_t[placed.block.size]);
  std::memset(placed.block.data(), 0, placed.block.size);
  uint8_t* out = placed.data();
  // dtc writes the structure block before the strings block.
  std::memcpy(out, tree.data(), off_struct);
  std::memcpy(out + off_struct + before_struct, tree.data() + off_struct, off_strings - off_struct);
  std::memcpy(out + off_strings + before_struct + before_strings, tree.data() + off_strings,
              tree.size - off_strings);
  if (moved == Moved::kStructBlock || moved == Moved::kStringsBlock) {
    set_header_word(out, kTotalSize, static_cast<uint32_t>(tree.size + before_struct + before_strings));
    set_header_word(out, kOffStruct, off_struct + before_struct);
    set_header_word(out, kOffStrings, off_strings + before_struct + before_strings);
  }
  return placed;
}

class ResolveRamStart : public ::testing::TestWithParam<Case> {};

TEST_P(ResolveRamStart, GivesTheExpectedRamStart) {
  const Case& c = GetParam();
  Tree tree = load_tree(c.fixture);
  ASSERT_GT(tree.size, 0u) << "dtc could not compile " << c.fixture;
  ASSERT_LE(header_word(tree.data(), kOffStruct), header_word(tree.data(), kOffStrings));
  PlacedTree placed = place_tree(tree, c.moved, c.by);
  // The library itself may not look at a misplaced header: check the bytes
  // where they are aligned.
  ASSERT_EQ(fdt_check_header(c.moved == Moved::kBlobAddress ? tree.data() : placed.data()), 0);
  EXPECT_EQ(resolve_ram_start(c.guess, placed.data()), c.expected);
}

const Case kCases[] = {
    // No memory node (a cpu node and a plain reg do not count).
    {"no_memory", 0x10000000u, 0x10000000u},
    // Inside one range while another starts lower: the guess stays.
    {"two_ranges", 0x80000000u, 0x80000000u},
    // Outside every range: the lowest base, here 1 GiB exactly.
    {"two_ranges", 0x60000000u, GiB},
    // A range's end is not inside it.
    {"two_ranges", 0x88000000u, GiB},
    // 1 GiB + 1 MiB rounds up to 1 GiB + 2 MiB; its own base is inside.
    {"base_1g_1m", GiB, GiB + 2 * MiB},
    {"base_1g_1m", GiB + MiB, GiB + MiB},
    // A lowest base of 0 gives 0.
    {"base_zero", 0x08000000u, 0u},
    // The range end passes 4 GiB: a 32-bit sum would wrap and miss it.
    {"cross_4g", 0xF8000000u, 0xF8000000u},
    {"cross_4g", 0x08000000u, 0x20000000u},
    // 64-bit sizes of 4 GiB and more are taken whole.
    {"size_64", 0xF8000000u, 0xF8000000u},
    {"size_64", 0x38000000u, 0x38000000u},
    {"size_64", 0x08000000u, 0x10000000u},
    // A set high address cell puts the entry above 4 GiB: ignored.
    {"high_cell", 0x08000000u, 0x48000000u},
    {"high_cell", 0x10000000u, 0x48000000u},
    // Size-0 ranges and ranges above 4 GiB only: the guess.
    {"above_4g_only", 0x08000000u, 0x08000000u},
    {"above_4g_only", 0x40000000u, 0x40000000u},
    // "movra,usable-memory" wins over "reg".
    {"usable_memory", GiB, 0x50000000u},
    {"usable_memory", 0x50000000u, 0x50000000u},
    // ... even when too short: that node then counts for nothing.
    {"usable_short", 0x38000000u, 0x60000000u},
    // A trailing partial entry and a trailing partial cell are ignored.
    {"partial_entry", 0x20000000u, 0x60000000u},
    // Nested memory nodes use the root's cell counts.
    {"nested", 0x08000000u, 0x60000000u},
    // The root itself counts when it is a memory node.
    {"root_memory", 0x08000000u, 0x70000000u},
    {"root_memory", 0x70000000u, 0x70000000u},
    // "device_type" must be "memory" with its NUL inside the property.
    {"device_type_forms", 0x20000000u, 0x70000000u},
    {"device_type_forms", 0x08000000u, 0x70000000u},
    // Counts above 2, and counts of 0, keep the guess.
    {"address_cells_3", 0x08000000u, 0x08000000u},
    {"size_cells_3", 0x08000000u, 0x08000000u},
    {"address_cells_0", 0x08000000u, 0x08000000u},
    {"size_cells_0", 0x08000000u, 0x08000000u},
    // Count properties of 1 to 3 bytes, or none at all, count as 1.
    {"short_count_1", 0x08000000u, 0x50000000u},
    {"short_count_2", 0x08000000u, 0x50000000u},
    {"short_count_3", 0x08000000u, 0x50000000u},
    {"counts_absent", 0x08000000u, 0x50000000u},
    // Rounding up to 2 MiB must not pass 4 GiB: the highest base that
    // still rounds is used, one above that keeps the guess.
    {"highest_roundable", 0x08000000u, 0xFFE00000u},
    {"near_4g", 0x08000000u, 0x08000000u},
    // 0xFFE00000 is that highest base itself, already on 2 MiB; one byte
    // above it would round up to 4 GiB.
    {"base_at_top", 0x08000000u, 0xFFE00000u},
    {"base_past_top", 0x08000000u, 0x08000000u},
    // With the MMU off an unaligned word load faults, and the tree library
    // reads the header and the structure block by words: a tree or
    // structure block that is not 4-byte aligned is not walked. Moved by a
    // whole word, the same tree still gives the lowest base.
    {"two_ranges", 0x60000000u, 0x60000000u, Moved::kBlobAddress, 2},
    {"two_ranges", 0x60000000u, 0x60000000u, Moved::kStructBlock, 2},
    // Names are read byte by byte and the format puts no alignment on the
    // strings block: moved 2 bytes past a word, the tree is still read.
    {"two_ranges", 0x60000000u, GiB, Moved::kStringsBlock, 2},
    {"two_ranges", 0x60000000u, GiB, Moved::kStringsBlock, 1},
    {"two_ranges", 0x60000000u, GiB, Moved::kBlobAddress, 4},
    {"two_ranges", 0x60000000u, GiB, Moved::kStructBlock, 4},
    {"two_ranges", 0x60000000u, GiB, Moved::kStringsBlock, 4},
};

INSTANTIATE_TEST_SUITE_P(Fixtures, ResolveRamStart, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.fixture) + "_" + std::to_string(info.index);
                         });

TEST(ResolveRamStartBootData, NullAndOtherBootDataKeepTheGuess) {
  EXPECT_EQ(resolve_ram_start(0x60000000u, nullptr), 0x60000000u);
  // A tag list as a boot loader passes it: core tag, memory tag, end.
  const uint32_t tags[] = {5, 0x54410001u, 0, 0x1000, 0, 4, 0x54410002u, 0x08000000u, 0x60000000u, 0, 0};
  EXPECT_EQ(resolve_ram_start(0x60000000u, tags), 0x60000000u);
  // The magic in the other byte order is not a tree.
  Tree tree = load_tree("two_ranges");
  ASSERT_GT(tree.size, 4u);
  std::swap(tree.data()[0], tree.data()[3]);
  std::swap(tree.data()[1], tree.data()[2]);
  EXPECT_EQ(resolve_ram_start(0x60000000u, tree.data()), 0x60000000u);
}

TEST(ResolveRamStartBootData, NearMagicWithAHeaderPointingPastTheBlockIsNotRead) {
  // 40 bytes: a magic with one byte off, and a header whose blocks lie far
  // past the block. Any reader that took it for a tree would read there,
  // which the address sanitizer shows.
  const uint8_t near_magics[][4] = {{0xD0, 0x0D, 0xFE, 0x00},
                                    {0xD0, 0x0D, 0x00, 0xED},
                                    {0xD0, 0x00, 0xFE, 0xED},
                                    {0x00, 0x0D, 0xFE, 0xED}};
  const uint32_t header[] = {0, 0x10000, 0x100, 0x800, 0x28, 17, 16, 0, 0x20, 0x600};
  for (const auto& magic : near_magics) {
    SCOPED_TRACE(testing::Message() << std::hex << int{magic[0]} << " " << int{magic[1]} << " "
                                    << int{magic[2]} << " " << int{magic[3]});
    auto block = std::make_unique<uint8_t[]>(40);
    for (size_t i = 0; i < 10; ++i) set_header_word(block.get(), 4 * i, header[i]);
    std::memcpy(block.get(), magic, 4);
    EXPECT_EQ(resolve_ram_start(0x30000000u, block.get()), 0x30000000u);
  }
}

TEST(ResolveRamStartBootData, MagicWithAnEmptyHeaderKeepsTheGuess) {
  // Only the magic is checked before libfdt runs; libfdt must then refuse
  // the rest without reading past the 40 header bytes.
  auto header = std::make_unique<uint8_t[]>(40);
  std::memset(header.get(), 0, 40);
  const uint8_t magic[] = {0xD0, 0x0D, 0xFE, 0xED};
  std::memcpy(header.get(), magic, 4);
  EXPECT_EQ(resolve_ram_start(0x30000000u, header.get()), 0x30000000u);
}

TEST(ResolveRamStartWalk, AStructureBlockCutShortIsNotRead) {
  // The bases before the cut are not taken either: a tree whose structure
  // does not end is not a tree to read.
  Tree tree = load_tree("walk_order");
  ASSERT_GT(tree.size, 0u);
  ASSERT_EQ(resolve_ram_start(0x08000000u, tree.data()), 0x40000000u);
  // Cut the structure block just before the second memory node.
  const int second = fdt_path_offset(tree.data(), "/memory@40000000");
  ASSERT_GT(second, 0);
  fdt_set_size_dt_struct(tree.data(), static_cast<uint32_t>(second));
  EXPECT_EQ(resolve_ram_start(0x08000000u, tree.data()), 0x08000000u);
}

TEST(ResolveRamStartWalk, LengthsTheLibraryCannotStepOverKeepTheGuess) {
  // Before the walk these trees hung the check (the library's step came
  // back to its own tag) or overflowed its offset sum; now they are not
  // read, and the guess stays although the memory node came first.
  Tree sound = load_tree("loop_sites");
  ASSERT_GT(sound.size, 0u);
  ASSERT_EQ(resolve_ram_start(0x10000000u, sound.data()), 0x40000000u);
  const struct {
    const char* node;
    uint32_t length;
  } rows[] = {{"/chosen", dtc_trees::kOverflowingLength},
              {"/serial@9000000", dtc_trees::kOverflowingLength},
              {"/chosen", dtc_trees::kLoopingLength},
              {"/serial@9000000", dtc_trees::kLoopingLength}};
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << r.node << " length 0x" << std::hex << r.length);
    Tree tree = load_tree("loop_sites");
    const uint32_t at = dtc_trees::property_length_at(tree.data(), r.node, "movra,marker");
    ASSERT_NE(at, 0u);
    dtc_trees::set_be32_at(tree.data(), at, r.length);
    EXPECT_EQ(resolve_ram_start(0x10000000u, tree.data()), 0x10000000u);
  }
}

TEST(ResolveRamStartWalk, TreesWithoutOneRootOrWithNamesPastTheStringsKeepTheGuess) {
  // Each holds the range at 1 GiB where a reader that took the tree finds
  // it; the sound control shows it would move the guess.
  const struct {
    const char* what;
    const char* hex;
    uint32_t expected;
  } rows[] = {
      {"the memory node as the root", hand_trees::kMemoryRoot, GiB},
      {"the memory node as a second top-level node", hand_trees::kMemoryInASecondRoot, 0x08000000u},
      {"a NOP before the memory root", hand_trees::kMemoryRootAfterANop, 0x08000000u},
      {"version 16, names past the strings block's size", hand_trees::kMemoryNamesPastTheStrings,
       0x08000000u},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const Tree tree = dtc_trees::exact_copy(hand_trees::from_hex(r.hex));
    EXPECT_EQ(resolve_ram_start(0x08000000u, tree.data()), r.expected);
  }
}

TEST(ResolveRamStartWalk, NoRoomForThePadBeforeAValueKeepsTheGuess) {
  // Version 3, whose structure block (at 56) runs to the total of 79: the
  // root, then a property whose name offset ends 3 bytes (the strings
  // block) before the end. Its value of 0xFFFFFFF0 bytes would start on
  // 8 bytes after a pad word that does not fit; the library takes the pad
  // anyway, and its next step wraps back onto the property: the check
  // would never return.
  constexpr uint32_t kTotal = 79;
  Tree tree;
  tree.size = kTotal;
  tree.bytes.reset(new uint8_t[kTotal]());
  const uint32_t header[10] = {FDT_MAGIC, kTotal, 56, 76, 40, 3, 3, 0, 3, 0};
  for (size_t i = 0; i < 10; ++i) set_header_word(tree.data(), 4 * i, header[i]);
  const uint32_t structure[] = {FDT_BEGIN_NODE, 0, FDT_PROP, 0xFFFFFFF0u, 0};
  for (size_t i = 0; i < 5; ++i) set_header_word(tree.data(), 56 + 4 * i, structure[i]);
  ASSERT_EQ(fdt_check_header(tree.data()), 0);
  EXPECT_EQ(resolve_ram_start(0x30000000u, tree.data()), 0x30000000u);
}

TEST(ResolveRamStartWalk, StringsRightAfterAVersion16HeaderAreRead) {
  // A version-16 header is 36 bytes: a strings block may start at 36.
  const dtc_trees::Exact tree = dtc_trees::memory_1g_strings_after_v16_header();
  ASSERT_GT(tree.size, 0u);
  EXPECT_EQ(resolve_ram_start(0x10000000u, tree.data()), GiB);
}

TEST(ResolveRamStartWalk, SoundTreesOfEveryShapeGiveTheirRamStart) {
  // trees/shapes.dts: the lowest base, 0x41100000, sits 40 levels deep; a
  // second range starts at 0x60000000.
  std::vector<dtc_trees::Variant> all(std::begin(dtc_trees::kSoundVariants),
                                      std::end(dtc_trees::kSoundVariants));
  all.insert(all.end(), std::begin(dtc_trees::kOldLayoutVariants),
             std::end(dtc_trees::kOldLayoutVariants));
  for (const dtc_trees::Variant& v : all) {
    SCOPED_TRACE(dtc_trees::describe(v));
    const dtc_trees::Exact tree = dtc_trees::exact_copy(dtc_trees::compile(v));
    ASSERT_GT(tree.size, 0u);
    const bool shapes = std::string(v.fixture) == "shapes";
    EXPECT_EQ(resolve_ram_start(0x10000000u, tree.data()), shapes ? 0x41200000u : 0x10000000u);
    EXPECT_EQ(resolve_ram_start(0x60000100u, tree.data()), 0x60000100u);
    if (shapes) {
      EXPECT_EQ(resolve_ram_start(0x70000000u, tree.data()), 0x41200000u);
    }
  }
}

TEST(RootCellCount, ReadsTheFirstCellOrGivesOne) {
  struct {
    const char* fixture;
    const char* name;
    uint32_t expected;
  } const cases[] = {
      {"address_cells_3", "#address-cells", 3}, {"size_64", "#size-cells", 2},
      {"size_cells_0", "#size-cells", 0},       {"short_count_3", "#address-cells", 1},
      {"counts_absent", "#size-cells", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " " + c.name);
    Tree tree = load_tree(c.fixture);
    ASSERT_GT(tree.size, 0u);
    EXPECT_EQ(root_cell_count(tree.data(), c.name), c.expected);
  }
}

}  // namespace
