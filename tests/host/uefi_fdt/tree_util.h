// Building fixture trees and reading results back, both with libfdt.
#pragma once
#include <gtest/gtest.h>
#include <stdint.h>

#include <string>
#include <vector>

extern "C" {
#include "libfdt.h"
}
#include "uefi/fdt/device_tree.h"

namespace tree_util {

// A valid tree built by `edit` on an empty tree, packed to its real size.
template <typename Edit>
std::vector<uint8_t> make_tree(Edit edit, uint32_t room = 8192) {
  std::vector<uint8_t> buffer(room);
  EXPECT_EQ(fdt_create_empty_tree(buffer.data(), static_cast<int>(room)), 0);
  edit(buffer.data());
  EXPECT_EQ(fdt_pack(buffer.data()), 0);
  buffer.resize(fdt_totalsize(buffer.data()));
  return buffer;
}

inline int node(const void* tree, const char* path) {
  return fdt_path_offset(tree, path);
}

inline bool has_prop(const void* tree, const char* path, const char* name) {
  const int offset = node(tree, path);
  return offset >= 0 && fdt_getprop(tree, offset, name, nullptr) != nullptr;
}

// The property's raw bytes; a missing property fails the calling test.
inline std::vector<uint8_t> prop(const void* tree, const char* path, const char* name) {
  const int offset = node(tree, path);
  EXPECT_GE(offset, 0) << path;
  int length = 0;
  const void* value = offset < 0 ? nullptr : fdt_getprop(tree, offset, name, &length);
  EXPECT_NE(value, nullptr) << path << " " << name;
  if (!value) return {};
  const uint8_t* bytes = static_cast<const uint8_t*>(value);
  return std::vector<uint8_t>(bytes, bytes + length);
}

// Big-endian value of exactly `bytes` bytes (4 or 8).
inline uint64_t prop_be(const void* tree, const char* path, const char* name, size_t bytes) {
  const std::vector<uint8_t> value = prop(tree, path, name);
  EXPECT_EQ(value.size(), bytes) << name;
  uint64_t v = 0;
  for (uint8_t b : value) v = (v << 8) | b;
  return v;
}
inline uint64_t prop64(const void* tree, const char* path, const char* name) {
  return prop_be(tree, path, name, 8);
}
inline uint32_t prop32(const void* tree, const char* path, const char* name) {
  return static_cast<uint32_t>(prop_be(tree, path, name, 4));
}

inline std::string prop_string(const void* tree, const char* path, const char* name) {
  const std::vector<uint8_t> value = prop(tree, path, name);
  EXPECT_FALSE(value.empty());
  EXPECT_EQ(value.empty() ? 1 : value.back(), 0) << name << " is not NUL-terminated";
  return value.empty() ? std::string() : std::string(value.begin(), value.end() - 1);
}

// Names of the properties of one node, in tree order.
inline std::vector<std::string> prop_names(const void* tree, const char* path) {
  std::vector<std::string> names;
  const int offset = node(tree, path);
  if (offset < 0) return names;
  int p;
  fdt_for_each_property_offset(p, tree, offset) {
    const char* name = nullptr;
    fdt_getprop_by_offset(tree, p, &name, nullptr);
    names.push_back(name ? name : "?");
  }
  return names;
}

// The packed size: header, reservation block, structure and strings with
// nothing spare after them.
inline uint32_t used_bytes(const void* tree) {
  return fdt_off_dt_strings(tree) + fdt_size_dt_strings(tree);
}

inline void set_be32(void* tree, int offset, const char* name, uint32_t value) {
  const fdt32_t cell = cpu_to_fdt32(value);
  ASSERT_EQ(fdt_setprop(tree, offset, name, &cell, sizeof cell), 0);
}

// An old tree whose copy into the new tree's 2 MiB leaves exactly `spare`
// bytes free: /chosen holds "bootargs" "old words" (and, when asked, the
// four memory-map properties and the system table at their final sizes),
// and a filler property takes up the rest. Its name's length settles the
// odd bytes, since the strings block is not padded.
inline std::vector<uint8_t> tree_leaving(uint32_t spare, bool with_map_properties,
                                         bool with_system_table = false) {
  auto build = [&](uint32_t filler_bytes, uint32_t name_extra) {
    return make_tree(
        [&](void* t) {
          const int chosen = fdt_add_subnode(t, 0, "chosen");
          ASSERT_EQ(fdt_setprop_string(t, chosen, "bootargs", "old words"), 0);
          if (with_system_table) {
            ASSERT_EQ(fdt_setprop_u64(t, chosen, "movra,uefi-system-table", 0), 0);
          }
          if (with_map_properties) {
            ASSERT_EQ(fdt_setprop_u64(t, chosen, "movra,uefi-mmap-start", 1), 0);
            set_be32(t, chosen, "movra,uefi-mmap-size", 2);
            set_be32(t, chosen, "movra,uefi-mmap-desc-size", 3);
            set_be32(t, chosen, "movra,uefi-mmap-desc-ver", 4);
          }
          const std::string name = "filler" + std::string(name_extra, 'x');
          const std::vector<uint8_t> value(filler_bytes, 0x5c);
          ASSERT_EQ(fdt_setprop(t, 0, name.c_str(), value.data(), filler_bytes), 0);
        },
        NEW_TREE_BYTES);
  };
  for (uint32_t extra = 0; extra < 4; ++extra) {
    const uint32_t bare = static_cast<uint32_t>(build(0, extra).size());
    const uint32_t filler = NEW_TREE_BYTES - bare - spare;
    if (filler % 4 != 0) continue;
    std::vector<uint8_t> tree = build(filler, extra);
    // The copy the code under test makes, measured the same way.
    std::vector<uint8_t> copy(NEW_TREE_BYTES);
    EXPECT_EQ(fdt_open_into(tree.data(), copy.data(), NEW_TREE_BYTES), 0);
    EXPECT_EQ(NEW_TREE_BYTES - used_bytes(copy.data()), spare);
    return tree;
  }
  ADD_FAILURE() << "no filler leaves " << spare << " bytes";
  return {};
}

}  // namespace tree_util
