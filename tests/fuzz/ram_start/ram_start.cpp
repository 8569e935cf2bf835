// The raw road's RAM-start check over whatever a boot loader may pass.
//
// Input: the guess (u32, little endian), then the bytes at the tree
// address. They lie in a heap block of exactly their size at a word-aligned
// address, so any read past them is an AddressSanitizer finding. The check
// is given no size: a boot loader's tree is as long as its header says, so
// a block with the magic is made as long as its header's total size (up to
// 1 MiB, the new bytes zero) and always holds a header.
//
// The check must end (libFuzzer's -timeout), give the guess or a multiple
// of 2 MiB, keep the guess for a tree whose structure cannot be walked, and
// for a sound tree give what a reading of its nodes by the format alone
// gives.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "startup/ram_start.h"
#include "tests/fuzz/fuzz_common.h"
#include "tests/fuzz/tree_reader.h"

namespace {

constexpr const char* NAME = "ram_start";

const fuzz::TreeProperty* first(const fuzz::TreeNode& node, const char* name) {
  for (const fuzz::TreeProperty& p : node.properties)
    if (p.name == name) return &p;
  return nullptr;
}

uint32_t cell(const std::string& v, size_t i) {
  return fuzz::tree_be32(reinterpret_cast<const uint8_t*>(v.data()) + 4 * i);
}

uint32_t count(const fuzz::TreeModel& m, const char* name) {
  const fuzz::TreeProperty* p = first(m.nodes[0], name);
  return p == nullptr || p->value.size() < 4 ? 1 : cell(p->value, 0);
}

// The RAM start by the check's rules, read off the tree's nodes.
uint32_t expected_start(uint32_t guess, const fuzz::TreeModel& m) {
  const uint32_t a = count(m, "#address-cells"), s = count(m, "#size-cells");
  if (a == 0 || s == 0 || a > 2 || s > 2) return guess;
  uint64_t low = ~0u;
  for (const fuzz::TreeNode& node : m.nodes) {
    const fuzz::TreeProperty* type = first(node, "device_type");
    if (type == nullptr || type->value.size() < 7 || memcmp(type->value.data(), "memory", 7) != 0)
      continue;
    const fuzz::TreeProperty* ranges = first(node, "movra,usable-memory");
    if (ranges == nullptr) ranges = first(node, "reg");
    if (ranges == nullptr) continue;
    const size_t cells = ranges->value.size() / 4;
    for (size_t e = 0; e + a + s <= cells; e += a + s) {
      const uint64_t size =
          s == 1 ? cell(ranges->value, e + a)
                 : uint64_t{cell(ranges->value, e + a)} << 32 | cell(ranges->value, e + a + 1);
      if (size == 0 || (a == 2 && cell(ranges->value, e) != 0)) continue;
      const uint64_t base = cell(ranges->value, e + a - 1);
      // A 64-bit size near 2^64 would wrap base + size: compare what lies
      // past the base instead.
      if (base <= guess && guess - base < size) return guess;
      low = std::min(low, base);
    }
  }
  // No base, or one that would round up past 4 GiB: the guess.
  if (low == ~0u || low > 0xffe00000u) return guess;
  return static_cast<uint32_t>((low + 0x1fffff) & ~uint64_t{0x1fffff});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Reader in{data, size};
  const uint32_t guess = in.u32();
  size_t bytes = 0;
  const uint8_t* tree = in.rest(&bytes);
  size_t held = std::max<size_t>(bytes, 40);
  if (bytes >= 8 && fuzz::tree_be32(tree) == 0xd00dfeed) {
    const uint32_t total = fuzz::tree_be32(tree + 4);
    if (total > (1u << 20)) return 0;
    held = std::max<size_t>(held, total);
  }
  // malloc's blocks are at least 8-aligned, as the format asks of a tree.
  uint8_t* block = static_cast<uint8_t*>(malloc(held));
  memset(block, 0, held);
  memcpy(block, tree, bytes);

  fuzz::TreeModel model;
  const fuzz::TreeReading reading = fuzz::read_tree(block, held, &model);
  const uint32_t start = resolve_ram_start(guess, block);
  free(block);

  if (start != guess && start % 0x200000 != 0)
    fuzz::fail(NAME, "neither the guess nor a multiple of 2 MiB");
  if (reading == fuzz::TreeReading::broken && start != guess)
    fuzz::fail(NAME, "a tree whose structure cannot be walked moved the guess");
  if (reading == fuzz::TreeReading::sound && start != expected_start(guess, model))
    fuzz::fail(NAME, "not the RAM start the tree's memory nodes give");
  return 0;
}
