// Building fixture trees and reading results back, both with libfdt.
#pragma once
#include <gtest/gtest.h>
#include <stdint.h>

#include <string>
#include <vector>

extern "C" {
#include "libfdt.h"
}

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

}  // namespace tree_util
