// A reading of a flattened device tree by the format alone, with no call
// into the tree library: what the targets compare the code's results with.
// The library's own walk can loop for ever or overflow on the trees a
// fuzzer makes, so this one has its own bound: every step moves forward by
// at least one tag word, and every sum is taken in 64 bits.
//
// Only a sound tree is read. A tree whose structure block cannot be
// walked (a tag, a value or a node name that runs past the block, nodes
// that close more often than they open or do not close, no end tag), that
// has not exactly one root starting the structure block (something before
// it, a second top-level node, anything but NOPs after it closes, no node
// at all), or that names a property outside the strings block as the
// header sizes it, is broken: both roads must refuse it. Anything else a
// careful reader would refuse (a header out of shape, a property after a
// subnode, an unknown tag) is only refused: the caller makes no claim about
// such a tree.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

namespace fuzz {

struct TreeProperty {
  std::string name;
  std::string value;
  bool operator==(const TreeProperty&) const = default;
  bool operator<(const TreeProperty& o) const {
    return name != o.name ? name < o.name : value < o.value;
  }
};

// Nodes in document order; depth 0 is the root.
struct TreeNode {
  int depth;
  std::string name;
  std::vector<TreeProperty> properties;
  bool operator==(const TreeNode&) const = default;
};

struct TreeModel {
  uint32_t version = 0;
  uint32_t boot_cpu = 0;
  uint32_t reservations = 0;
  std::vector<TreeNode> nodes;
};

inline uint32_t tree_be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

enum class TreeReading { sound, refused, broken };

// Reads the tree at t, of which `bytes` bytes may be read.
inline TreeReading read_tree(const uint8_t* t, uint64_t bytes, TreeModel* out) {
  constexpr TreeReading refused = TreeReading::refused, broken = TreeReading::broken;
  constexpr uint32_t kMagic = 0xd00dfeed, kHeader = 40;
  if (bytes < kHeader || tree_be32(t) != kMagic) return refused;
  const uint64_t total = tree_be32(t + 4);
  const uint64_t off_struct = tree_be32(t + 8), off_strings = tree_be32(t + 12);
  const uint64_t off_rsv = tree_be32(t + 16);
  const uint32_t version = tree_be32(t + 20);
  const uint64_t size_strings = tree_be32(t + 32);
  const uint32_t last_compatible = tree_be32(t + 24);
  if (total < kHeader || total > bytes || version < 16 || last_compatible > 17) return refused;
  if (off_struct % 4 != 0 || off_rsv % 8 != 0) return refused;
  if (off_struct < kHeader || off_rsv < kHeader || off_strings < kHeader) return refused;
  const uint64_t struct_end = version >= 17 ? off_struct + tree_be32(t + 36) : total;
  if (struct_end > total || off_strings + size_strings > total) return refused;
  const uint64_t strings_end = off_strings + size_strings;

  TreeModel m;
  m.version = version;
  m.boot_cpu = tree_be32(t + 28);
  // Reservation entries up to the all-zero one, inside the tree. An entry
  // of size 0 at a non-zero address ends the map for the library and for
  // readers that stop at the first empty size, but not for the format:
  // such a map is refused, since the two readings differ.
  for (uint64_t at = off_rsv;; at += 16) {
    if (at + 16 > total) return refused;
    bool address_zero = true, size_zero = true;
    for (int i = 0; i < 8; ++i) address_zero = address_zero && t[at + i] == 0;
    for (int i = 8; i < 16; ++i) size_zero = size_zero && t[at + i] == 0;
    if (size_zero && address_zero) break;
    if (size_zero) return refused;
    ++m.reservations;
  }

  // The structure block: one root node, first, properties before subnodes,
  // every node closed, then the end tag.
  std::vector<bool> has_child;  // per open node
  bool root_closed = false;
  uint64_t at = off_struct;
  for (;;) {
    if (at + 4 > struct_end) return broken;
    const uint32_t tag = tree_be32(t + at);
    const uint64_t before = at;
    if (at == off_struct && tag != 1) return broken;
    if (tag == 1) {  // begin node
      if (root_closed) return broken;
      uint64_t end = at + 4;
      while (end < struct_end && t[end] != 0) ++end;
      if (end >= struct_end) return broken;
      if (!has_child.empty()) has_child.back() = true;
      m.nodes.push_back({static_cast<int>(has_child.size()),
                         std::string(reinterpret_cast<const char*>(t + at + 4), end - (at + 4)),
                         {}});
      has_child.push_back(false);
      at = (end + 1 + 3) / 4 * 4;
    } else if (tag == 2) {  // end node
      if (has_child.empty()) return broken;
      has_child.pop_back();
      root_closed = has_child.empty();
      at += 4;
    } else if (tag == 3) {  // property
      if (at + 12 > struct_end) return broken;
      const uint64_t length = tree_be32(t + at + 4);
      if (at + 12 + length > struct_end) return broken;
      const uint64_t name_at = off_strings + tree_be32(t + at + 8);
      if (has_child.empty() || name_at >= strings_end) return broken;
      if (has_child.back()) return refused;
      uint64_t name_end = name_at;
      while (name_end < strings_end && t[name_end] != 0) ++name_end;
      if (name_end >= strings_end) return broken;
      m.nodes.back().properties.push_back(
          {std::string(reinterpret_cast<const char*>(t + name_at), name_end - name_at),
           std::string(reinterpret_cast<const char*>(t + at + 12), length)});
      at = (at + 12 + length + 3) / 4 * 4;
    } else if (tag == 4) {  // nothing
      at += 4;
    } else if (tag == 9) {  // end
      if (!root_closed) return broken;
      break;
    } else {
      return refused;
    }
    if (at <= before) return broken;  // cannot happen with 64-bit sums; the bound says so
  }
  *out = std::move(m);
  return TreeReading::sound;
}

}  // namespace fuzz
