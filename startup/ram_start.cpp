// RAM-start check. It runs before the global offset table is corrected and
// before the caches are on, so it is built without that table, uses no
// writable global and only reads the boot loader's tree in place. The same
// source is unit-tested on the host.
#include <stddef.h>
#include <stdint.h>

// The device-tree library is C and declares itself without C linkage.
extern "C" {
#include "libfdt.h"
}
#include "lib/fdt_walk.h"
#include "startup/ram_start.h"

namespace {

constexpr uint32_t kNoBase = 0xFFFFFFFFu;
constexpr uint32_t kRamStartAlign = 0x200000u;  // 2 MiB
// The largest base that rounds up to 2 MiB without passing 4 GiB.
constexpr uint32_t kHighestRoundableBase = 0u - kRamStartAlign;

// The boot loader's tree may sit at any address: read cells byte by byte.
uint32_t load_be32(const void* at) {
  const uint8_t* b = static_cast<const uint8_t*>(at);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

bool has_tree_magic(const void* tree) {
  const uint8_t* b = static_cast<const uint8_t*>(tree);
  return b[0] == 0xD0 && b[1] == 0x0D && b[2] == 0xFE && b[3] == 0xED;
}

// The tree library reads the structure block's tags by words. With the MMU
// off an ARMv6 or ARMv7 processor faults on an unaligned word load, so a
// tree that is not word-aligned, or whose structure block is not, is not
// walked. Names in the strings block are read byte by byte: that block may
// sit anywhere.
bool is_word_aligned_tree(const void* tree) {
  constexpr size_t kOffDtStruct = 8;
  const uint8_t* b = static_cast<const uint8_t*>(tree);
  return (reinterpret_cast<uintptr_t>(tree) & 3) == 0 && (load_be32(b + kOffDtStruct) & 3) == 0;
}

// "device_type" equal to "memory" with its NUL inside the property, so a
// value without a terminator never makes the comparison run past it.
bool is_memory_type(const void* value, int length) {
  static constexpr char kMemory[] = "memory";
  if (value == nullptr || length < static_cast<int>(sizeof kMemory)) return false;
  const char* v = static_cast<const char*>(value);
  for (size_t i = 0; i < sizeof kMemory; ++i) {
    if (v[i] != kMemory[i]) return false;
  }
  return true;
}

}  // namespace

extern "C" uint32_t root_cell_count(const void* tree, const char* name) {
  int root = fdt_path_offset(tree, "/");
  if (root < 0) return 1;
  int length = 0;
  const void* value = fdt_getprop(tree, root, name, &length);
  if (value == nullptr || length <= 3) return 1;
  return load_be32(value);
}

extern "C" uint32_t resolve_ram_start(uint32_t guess, const void* tree) {
  if (tree == nullptr || !has_tree_magic(tree) || !is_word_aligned_tree(tree)) return guess;
  // A bad length in the structure block makes the library's walks stand
  // still or run off the tree: a board would hang before printing a word.
  // The boot loader does not say how many bytes it handed over, so the
  // header's total size is the bound.
  if (!fdt_structure_walks(tree, 0)) return guess;

  const uint32_t a = root_cell_count(tree, "#address-cells");
  const uint32_t s = root_cell_count(tree, "#size-cells");
  // Zero cells leave an entry without a base or a size: nothing to use.
  if (a == 0 || s == 0 || a > 2 || s > 2) return guess;
  const uint32_t entry_cells = a + s;

  uint32_t low = kNoBase;
  for (int node = fdt_next_node(tree, -1, nullptr); node >= 0;
       node = fdt_next_node(tree, node, nullptr)) {
    int type_length = 0;
    const void* type = fdt_getprop(tree, node, "device_type", &type_length);
    if (!is_memory_type(type, type_length)) continue;

    int length = 0;
    const void* ranges = fdt_getprop(tree, node, "movra,usable-memory", &length);
    if (ranges == nullptr) ranges = fdt_getprop(tree, node, "reg", &length);
    if (ranges == nullptr || length < 0) continue;

    const uint8_t* cell = static_cast<const uint8_t*>(ranges);
    for (uint32_t left = static_cast<uint32_t>(length) / 4; left >= entry_cells;
         left -= entry_cells, cell += 4 * entry_cells) {
      const uint8_t* size_cells = cell + 4 * a;
      uint64_t size = load_be32(size_cells);
      if (s == 2) size = (size << 32) | load_be32(size_cells + 4);
      if (size == 0) continue;
      if (a == 2 && load_be32(cell) != 0) continue;  // above 4 GiB
      const uint32_t base = load_be32(cell + 4 * (a - 1));
      // guess - base cannot wrap once base <= guess; the range may reach
      // past 4 GiB.
      if (base <= guess && uint64_t{guess - base} < size) return guess;
      if (base < low) low = base;
    }
  }

  // A base this close to 4 GiB would round up to 0 (and the kernel address
  // after it would wrap): no usable RAM start there.
  if (low == kNoBase || low > kHighestRoundableBase) return guess;
  return ((low - 1) | (kRamStartAlign - 1)) + 1;
}
