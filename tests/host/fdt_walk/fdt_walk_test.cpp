// The structure walk: sound trees from dtc of every shape are accepted,
// and each rule is shown by a small hand-laid tree that breaks it alone.
// Every tree sits in a heap block of exactly its size, so any read past
// the tree trips the address sanitizer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/fdt_walk.h"
#include "tests/host/support/dtc_trees.h"

namespace {

using namespace dtc_trees;

TEST(StructureWalk, SoundTreesOfEveryShapeWalk) {
  std::vector<Variant> all(std::begin(kSoundVariants), std::end(kSoundVariants));
  all.insert(all.end(), std::begin(kOldLayoutVariants), std::end(kOldLayoutVariants));
  for (const Variant& v : all) {
    SCOPED_TRACE(describe(v));
    const std::vector<uint8_t> blob = compile(v);
    ASSERT_FALSE(blob.empty()) << "dtc could not compile it";
    ASSERT_EQ(fdt_version(blob.data()), v.version);
    // The library's own full check agrees these are sound.
    ASSERT_EQ(fdt_check_full(blob.data(), blob.size()), 0);
    const Exact tree = exact_copy(blob);
    EXPECT_TRUE(fdt_structure_walks(tree.data(), 0));
    EXPECT_TRUE(fdt_structure_walks(tree.data(), tree.size));
  }
}

// A tree laid out by hand: a 40-byte header, an empty reservation map, the
// structure words and the strings, in that order.
struct Layout {
  uint32_t version = 17;
  std::vector<uint8_t> structure;
  std::vector<uint8_t> strings;

  Layout& word(uint32_t w) {
    for (int i = 0; i < 4; ++i) structure.push_back(static_cast<uint8_t>(w >> (24 - 8 * i)));
    return *this;
  }
  Layout& pad() {
    while (structure.size() % 4) structure.push_back(0);
    return *this;
  }
  Layout& begin(const std::string& name) {
    word(FDT_BEGIN_NODE);
    structure.insert(structure.end(), name.begin(), name.end());
    structure.push_back(0);
    return pad();
  }
  // A property with `value_bytes` bytes of 0x5a; before version 16 a value
  // of 8 bytes or more starts on an 8-byte boundary when `padded`.
  Layout& prop(uint32_t name_offset, uint32_t value_bytes, bool padded = true) {
    word(FDT_PROP).word(value_bytes).word(name_offset);
    if (version < 16 && value_bytes >= 8 && padded && (structure.size() % 8) != 0) word(0);
    structure.insert(structure.end(), value_bytes, 0x5a);
    return pad();
  }
  Layout& end_node() { return word(FDT_END_NODE); }
  Layout& end() { return word(FDT_END); }

  // Header fields the rows may override.
  uint32_t total_delta = 0, struct_size_delta = 0, strings_size_delta = 0;

  std::vector<uint8_t> bytes() const {
    const uint32_t off_rsv = 40, off_struct = 56;
    const uint32_t off_strings = off_struct + static_cast<uint32_t>(structure.size());
    const uint32_t total = off_strings + static_cast<uint32_t>(strings.size());
    std::vector<uint8_t> out(total, 0);
    const uint32_t header[10] = {FDT_MAGIC,
                                 total + total_delta,
                                 off_struct,
                                 off_strings,
                                 off_rsv,
                                 version,
                                 version < 16 ? version : 16,
                                 0,
                                 static_cast<uint32_t>(strings.size()) + strings_size_delta,
                                 static_cast<uint32_t>(structure.size()) + struct_size_delta};
    for (int i = 0; i < 10; ++i) set_be32_at(out.data(), 4 * i, header[i]);
    std::copy(structure.begin(), structure.end(), out.begin() + off_struct);
    std::copy(strings.begin(), strings.end(), out.begin() + off_strings);
    return out;
  }
};

// Strings "reg\0model\0": names at 0 and 4, the last NUL at 9.
Layout with_strings() {
  Layout l;
  const char names[] = "reg\0model";
  l.strings.assign(names, names + sizeof names);
  return l;
}

bool walks(const Layout& l, bool give_size = true) {
  const std::vector<uint8_t> blob = l.bytes();
  const Exact tree = exact_copy(blob);
  return fdt_structure_walks(tree.data(), give_size ? tree.size : 0);
}

TEST(StructureWalk, HandLaidTreesShowEachRule) {
  struct Row {
    const char* what;
    Layout layout;
    bool walks;
  };
  std::vector<Row> rows;
  auto add = [&](const char* what, Layout l, bool ok) { rows.push_back({what, std::move(l), ok}); };

  add("a root with two properties and a child", with_strings().begin("").prop(0, 8).prop(4, 3)
          .begin("child@1").prop(0, 0).end_node().end_node().end(), true);
  add("NOPs inside the root and after it", with_strings().begin("").word(FDT_NOP).prop(0, 4)
          .end_node().word(FDT_NOP).word(FDT_NOP).end(), true);
  // One root, at offset 0 of the structure block, where the library looks.
  add("a NOP before the root", with_strings().word(FDT_NOP).begin("").prop(0, 4).end_node()
          .end(), false);
  add("a second top-level node", with_strings().begin("").end_node().begin("a").end_node()
          .end(), false);
  add("a second top-level node after a NOP", with_strings().begin("").end_node().word(FDT_NOP)
          .begin("").end_node().end(), false);
  add("only the end tag", with_strings().end(), false);
  add("a property before any node", with_strings().prop(0, 4).begin("").end_node().end(), false);
  add("a property after the root closed", with_strings().begin("").end_node().prop(0, 4).end(),
      false);
  add("a node closed twice", with_strings().begin("").end_node().end_node().end(), false);
  // The count of open nodes must not go below zero and come back.
  add("a node closed twice, then one left open",
      with_strings().begin("").end_node().end_node().begin("").end(), false);
  add("the end with a node open", with_strings().begin("").begin("a").end_node().end(), false);
  add("an unknown tag", with_strings().begin("").word(5).end_node().end(), false);
  add("no end tag", with_strings().begin("").end_node(), false);
  add("an empty structure block", with_strings(), false);

  // Lengths the library's offset sum cannot take.
  for (uint32_t length : {kLoopingLength, kOverflowingLength, 0xFFFFFFFCu, 0x80000000u}) {
    Layout l = with_strings().begin("").word(FDT_PROP).word(length).word(0).end_node().end();
    add("a property length past the block", l, false);
  }
  {
    // The value runs exactly to the end tag, or one byte into it.
    Layout fits = with_strings().begin("").word(FDT_PROP).word(4).word(0).word(0).end_node().end();
    add("a value that ends where the next tag starts", fits, true);
    // Eight bytes follow the name offset, the two closing tags; a length
    // of 9 reaches past both.
    Layout reaching = with_strings().begin("").word(FDT_PROP).word(9).word(0).end_node().end();
    add("a value that runs past the block", reaching, false);
  }

  // Names.
  add("a name at the last NUL (the empty name)", with_strings().begin("").prop(9, 4).end_node()
          .end(), true);
  add("a name offset at the strings block's end", with_strings().begin("").prop(10, 4)
          .end_node().end(), false);
  add("a name offset far outside", with_strings().begin("").prop(0xFFFFFFF0u, 4).end_node()
          .end(), false);
  {
    Layout l = with_strings().begin("").prop(4, 4).end_node().end();
    l.strings.pop_back();  // "model" loses its NUL
    add("a name running off the strings block", l, false);
    Layout first = with_strings().begin("").prop(0, 4).end_node().end();
    first.strings.pop_back();
    add("an earlier name is still terminated", first, true);
  }
  {
    // A node name running to the end of the structure block, which is
    // also the end of the tree (no strings follow).
    Layout l;
    l.word(FDT_BEGIN_NODE);
    l.structure.insert(l.structure.end(), {'a', 'b', 'c', 'd'});
    add("a node name without its NUL", l, false);
  }

  // Names lie inside the strings block as the header sizes it, from
  // version 3 on; version 2 records no size, and its names may run to the
  // total. The header here says the block is "reg\0" alone.
  for (uint32_t version : {2u, 3u, 16u, 17u}) {
    Layout inside = with_strings();
    inside.version = version;
    inside.strings_size_delta = static_cast<uint32_t>(-6);
    inside.begin("").prop(0, 4).end_node().end();
    add("a name inside the sized strings block", inside, true);
    Layout past = with_strings();
    past.version = version;
    past.strings_size_delta = static_cast<uint32_t>(-6);
    past.begin("").prop(4, 4).end_node().end();
    add(version == 2 ? "version 2: a name past the strings, inside the total"
                     : "a name past the sized strings block",
        past, version == 2);
  }

  // Header bounds.
  {
    Layout past = with_strings().begin("").prop(0, 4).end_node().end();
    past.struct_size_delta = 64;
    add("a structure block past the total size", past, false);
    Layout strings_past = with_strings().begin("").prop(0, 4).end_node().end();
    strings_past.strings_size_delta = 1;
    add("a strings block past the total size", strings_past, false);
    Layout cut = with_strings().begin("").prop(0, 4).end_node().end();
    cut.struct_size_delta = static_cast<uint32_t>(-4);
    add("a structure block cut before its end tag", cut, false);
  }

  // Before version 16 a value of 8 bytes or more starts on 8 bytes.
  {
    Layout l = with_strings();
    l.version = 3;
    l.begin("").prop(0, 8).prop(4, 7).prop(0, 12).end_node().end();
    add("version 3, padded values", l, true);
    Layout unpadded = with_strings();
    unpadded.version = 3;
    unpadded.begin("").prop(0, 8, false).end_node().end();
    add("version 3, an 8-byte value not padded", unpadded, false);
    Layout at16 = with_strings();
    at16.version = 16;
    at16.begin("").prop(0, 8).prop(4, 7).end_node().end();
    add("version 16, values unpadded", at16, true);
  }
  // The pad before a long value needs its own room. Here the structure
  // block, which before version 17 runs to the total, ends 3 bytes (the
  // strings block) after the name offset: the pad's word does not fit.
  // Taken anyway, it puts the walk one byte past the block, where no
  // length is too long, and 0xFFFFFFF0 then wraps the step back onto this
  // same tag: the library's own walk stands still on it.
  {
    Layout l;
    l.version = 3;
    l.begin("").word(FDT_PROP).word(0xFFFFFFF0u).word(0);
    l.strings = {0, 0, 0};
    add("version 3, no room for the pad before a value", l, false);
    // The same pad with the step wrapped from its end (48) back 24 bytes,
    // into an earlier 8-byte value that holds END_NODE, END: a walk that
    // took the pad would read those and call the tree sound.
    Layout onto_end;
    onto_end.version = 3;
    onto_end.begin("").word(FDT_PROP).word(8).word(0).word(0)
        .word(FDT_END_NODE).word(FDT_END)
        .word(FDT_PROP).word(0u - 24).word(0);
    onto_end.strings = {0, 0, 0};
    add("version 3, no room for the pad, a wrapped step onto END_NODE, END", onto_end, false);
  }

  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(walks(r.layout), r.walks);
    // Unknown size: the header's total bounds the walk the same way.
    EXPECT_EQ(walks(r.layout, false), r.walks);
  }
}

TEST(StructureWalk, RoundingUpToTheNextTagStaysInsideTheBlock) {
  // Version 16: the structure block runs to the end of the tree, which
  // comes one byte after a 1-byte value, so rounding up to the next tag
  // passes the end. (The strings block is put over the empty reservation
  // map, whose zero bytes make the empty name.)
  Layout l;
  l.version = 16;
  l.begin("").word(FDT_PROP).word(1).word(0);
  l.structure.push_back(0x5a);
  std::vector<uint8_t> blob = l.bytes();
  set_be32_at(blob.data(), 4, static_cast<uint32_t>(blob.size()));
  set_be32_at(blob.data(), 12, 40);
  set_be32_at(blob.data(), 32, 1);
  const Exact tree = exact_copy(blob);
  EXPECT_FALSE(fdt_structure_walks(tree.data(), tree.size));
  EXPECT_FALSE(fdt_structure_walks(tree.data(), 0));
}

TEST(StructureWalk, HeaderFieldsTheLibraryWouldRefuse) {
  const std::vector<uint8_t> good =
      with_strings().begin("").prop(0, 4).end_node().end().bytes();
  struct {
    const char* what;
    uint32_t at, value;
  } const rows[] = {
      {"version 1", 20, 1},
      {"last compatible version 18", 24, 18},
      {"total size below the header", 4, 39},
      {"total size of 2 GiB", 4, 0x80000000u},
      {"structure inside the header", 8, 36},
      // The header's last word, the structure size, read as names: only a
      // 40-byte version-17 header keeps them out.
      {"strings inside the header", 12, 36},
      {"structure past the total", 8, 0x1000},
      {"strings past the total", 12, 0x1000},
  };
  ASSERT_TRUE(fdt_structure_walks(exact_copy(good).data(), static_cast<uint32_t>(good.size())));
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<uint8_t> blob = good;
    set_be32_at(blob.data(), r.at, r.value);
    const Exact tree = exact_copy(blob);
    EXPECT_FALSE(fdt_structure_walks(tree.data(), tree.size));
    EXPECT_FALSE(fdt_structure_walks(tree.data(), 0));
  }
}

// A version-17 header is 40 bytes, its last word the structure size. Each
// tree here would walk if the header ended after 36.
TEST(StructureWalk, AVersion17HeaderEndsAfterItsStructureSize) {
  // The structure block starts at 39, so that its first tag is the size
  // word's last byte (0x100 = 00 00 01 00) and the next three, 00 00 01:
  // BEGIN_NODE, then an empty name, END_NODE and END. (At 36 the first tag
  // would be the size itself, and a size of 1, BEGIN_NODE, holds no tag.)
  std::vector<uint8_t> inside(39 + 0x100, 0);
  const uint32_t total = static_cast<uint32_t>(inside.size());
  const uint32_t header[10] = {FDT_MAGIC, total, 39, total, 272, 17, 16, 0, 0, 0x100};
  for (int i = 0; i < 10; ++i) set_be32_at(inside.data(), 4 * i, header[i]);
  inside[42] = 1;  // the tag's last byte, after the size's own 00 at 39
  set_be32_at(inside.data(), 39 + 8, FDT_END_NODE);
  set_be32_at(inside.data(), 39 + 12, FDT_END);
  const Exact in_header = exact_copy(inside);
  EXPECT_FALSE(fdt_structure_walks(in_header.data(), in_header.size));
  EXPECT_FALSE(fdt_structure_walks(in_header.data(), 0));

  // 36 bytes that claim to be the whole tree, both blocks empty at their
  // end. With no size given, only the header's length stops the walk
  // reading the structure size at 36, past the block.
  std::vector<uint8_t> short_tree(36, 0);
  const uint32_t short_header[9] = {FDT_MAGIC, 36, 36, 36, 36, 17, 16, 0, 0};
  for (int i = 0; i < 9; ++i) set_be32_at(short_tree.data(), 4 * i, short_header[i]);
  const Exact cut = exact_copy(short_tree);
  EXPECT_FALSE(fdt_structure_walks(cut.data(), 0));
}

TEST(StructureWalk, AVersion2HeaderEndsAt32Bytes) {
  // Version 2 records neither block's size, so its header ends at 32 and
  // a strings block may start there: its first byte, 0, is the empty name.
  Layout l;
  l.version = 2;
  l.begin("").prop(0, 4).end_node().end();
  std::vector<uint8_t> blob = l.bytes();
  set_be32_at(blob.data(), 12, 32);
  set_be32_at(blob.data(), 32, 0);
  const Exact tree = exact_copy(blob);
  EXPECT_TRUE(fdt_structure_walks(tree.data(), tree.size));
  EXPECT_TRUE(fdt_structure_walks(tree.data(), 0));
}

TEST(StructureWalk, BytesHeldBoundTheWalk) {
  const std::vector<uint8_t> blob =
      with_strings().begin("").prop(0, 4).end_node().end().bytes();
  const Exact tree = exact_copy(blob);
  EXPECT_TRUE(fdt_structure_walks(tree.data(), tree.size));
  EXPECT_TRUE(fdt_structure_walks(tree.data(), tree.size + 100));
  EXPECT_FALSE(fdt_structure_walks(tree.data(), tree.size - 1));
  EXPECT_FALSE(fdt_structure_walks(tree.data(), 39));
  EXPECT_FALSE(fdt_structure_walks(nullptr, 0));

  // Before version 17 the structure block runs to the total, so fewer
  // bytes held cut it.
  Layout old = with_strings().begin("").prop(0, 4).end_node().end();
  old.version = 16;
  old.strings.clear();
  old.structure.clear();
  old.begin("").end_node().end();
  const Exact v16 = exact_copy(old.bytes());
  EXPECT_TRUE(fdt_structure_walks(v16.data(), v16.size));
  EXPECT_FALSE(fdt_structure_walks(v16.data(), v16.size - 4));
}

}  // namespace
