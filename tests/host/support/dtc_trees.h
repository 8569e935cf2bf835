// Device trees compiled by dtc for the host tests, and the sound shapes
// every reader of outside trees must keep accepting.
#pragma once
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include "libfdt.h"
}

namespace dtc_trees {

// dtc's output for a .dts file and extra options; empty when dtc fails.
inline std::vector<uint8_t> compile(const std::string& path, const std::string& options = "") {
  const std::string command = "dtc -q " + options + " -I dts -O dtb '" + path + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::vector<uint8_t> blob;
  uint8_t chunk[4096];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) blob.insert(blob.end(), chunk, chunk + got);
  if (pclose(pipe) != 0) return {};
  return blob;
}

inline std::string source(const char* name) {
  return std::string(MOVRA_TOP) + "/tests/host/support/trees/" + name + ".dts";
}

// A tree in a heap block of exactly its size: the address sanitizer sees any
// read past it.
struct Exact {
  std::unique_ptr<uint8_t[]> bytes;
  uint32_t size = 0;
  uint8_t* data() const { return bytes.get(); }
};

inline Exact exact_copy(const std::vector<uint8_t>& tree) {
  Exact e;
  e.size = static_cast<uint32_t>(tree.size());
  e.bytes.reset(new uint8_t[tree.empty() ? 1 : tree.size()]);
  if (!tree.empty()) memcpy(e.bytes.get(), tree.data(), tree.size());
  return e;
}

// Sound trees of varied shapes: trees/shapes.dts holds empty nodes and
// properties, 40 levels of nesting, long names and a 2 KiB value, names
// shared between nodes and a reservation; trees/root_only.dts has no
// property and so an empty strings block. Each is compiled as dtc writes
// it by default, at versions 16 and 17, padded, grown to a fixed size and
// with its total size aligned.
struct Variant {
  const char* fixture;
  const char* options;
  uint32_t version;
};

inline constexpr Variant kSoundVariants[] = {
    {"shapes", "", 17},           {"shapes", "-V 17", 17},       {"shapes", "-V 16", 16},
    {"shapes", "-p 4096", 17},    {"shapes", "-S 16384", 17},    {"shapes", "-V 16 -p 512", 16},
    {"shapes", "-a 64", 17},      {"root_only", "", 17},         {"root_only", "-V 16", 16},
    {"root_only", "-p 100", 17},
};

// The same shapes in the layouts before version 16 (full node paths,
// values of 8 bytes or more on 8-byte boundaries), which the raw road's
// reader takes and the UEFI stub refuses.
inline constexpr Variant kOldLayoutVariants[] = {
    {"shapes", "-V 3", 3},
    {"shapes", "-V 2", 2},
    {"root_only", "-V 3", 3},
};

inline std::string describe(const Variant& v) {
  return std::string(v.fixture) + (v.options[0] ? std::string(" ") + v.options : std::string());
}

inline std::vector<uint8_t> compile(const Variant& v) { return compile(source(v.fixture), v.options); }

// Offset, from the tree's start, of the length word of property `name`
// in the node at `path`; 0 when there is none.
inline uint32_t property_length_at(const void* tree, const char* path, const char* name) {
  const int node = fdt_path_offset(tree, path);
  if (node < 0) return 0;
  int p;
  fdt_for_each_property_offset(p, tree, node) {
    const char* got = nullptr;
    fdt_getprop_by_offset(tree, p, &got, nullptr);
    if (got && strcmp(got, name) == 0) return fdt_off_dt_struct(tree) + static_cast<uint32_t>(p) + 4;
  }
  return 0;
}

inline void set_be32_at(void* tree, uint32_t at, uint32_t value) {
  uint8_t* b = static_cast<uint8_t*>(tree) + at;
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

// A version-16 tree as dtc writes it (reservation map, structure block,
// strings block), laid out again with the strings block right after the
// 36-byte header, then the map on 8 bytes and the structure block: an
// order the format allows and dtc never writes. Empty when `v16` is not a
// version-16 tree in dtc's order.
inline std::vector<uint8_t> strings_after_v16_header(const std::vector<uint8_t>& v16) {
  constexpr uint32_t kHeader = 36;
  if (v16.size() < 40 || fdt_version(v16.data()) != 16) return {};
  const uint32_t off_rsv = fdt_off_mem_rsvmap(v16.data()), off_struct = fdt_off_dt_struct(v16.data()),
                 off_strings = fdt_off_dt_strings(v16.data()), strings = fdt_size_dt_strings(v16.data());
  if (!(off_rsv < off_struct && off_struct < off_strings && off_strings + strings <= v16.size()))
    return {};
  const uint32_t rsv = off_struct - off_rsv, structure = off_strings - off_struct;
  const uint32_t new_rsv = (kHeader + strings + 7) & ~7u, new_struct = new_rsv + rsv;
  std::vector<uint8_t> out(new_struct + structure, 0);
  std::copy(v16.begin(), v16.begin() + kHeader, out.begin());
  std::copy(v16.begin() + off_strings, v16.begin() + off_strings + strings, out.begin() + kHeader);
  std::copy(v16.begin() + off_rsv, v16.begin() + off_struct, out.begin() + new_rsv);
  std::copy(v16.begin() + off_struct, v16.begin() + off_strings, out.begin() + new_struct);
  set_be32_at(out.data(), 4, static_cast<uint32_t>(out.size()));
  set_be32_at(out.data(), 8, new_struct);
  set_be32_at(out.data(), 12, kHeader);
  set_be32_at(out.data(), 16, new_rsv);
  return out;
}

// trees/memory_1g.dts (one memory node at 1 GiB) at version 16 with its
// strings block at 36, in a heap block of exactly its size; empty unless
// the library takes its header and the strings do start at 36.
inline Exact memory_1g_strings_after_v16_header() {
  Exact tree = exact_copy(strings_after_v16_header(compile(source("memory_1g"), "-V 16")));
  if (tree.size == 0 || fdt_check_header(tree.data()) != 0 || fdt_off_dt_strings(tree.data()) != 36)
    return {};
  return tree;
}

// The two lengths that stop the library's walks: 0xFFFFFFF4 brings its
// next-tag step back to the tag it started from, and 0x7FFFFF66 overflows
// its signed offset sum.
inline constexpr uint32_t kLoopingLength = 0xFFFFFFF4u;
inline constexpr uint32_t kOverflowingLength = 0x7FFFFF66u;

}  // namespace dtc_trees
