// The device-tree update with a mutated old tree: open (or create), clear
// the reservations, fill /chosen, pack.
//
// Input: a flags byte (bit 0: no old tree; bit 1: an initial ramdisk), a
// command-line length byte and that many bytes, the ramdisk's 64-bit
// address and size (read only with bit 1), then the old tree, which lies in
// a heap block of exactly its bytes and is announced with that size (no
// bytes at all: no old tree).
//
// On success the new tree must have a valid header within its pages, no
// reservation entry, and, read by the format alone: every node and
// property of a sound old tree with its name and value, in their order,
// except that /chosen holds exactly the values written (the command line,
// the ramdisk pair, the system table and the four placeholders) beside the
// old properties it does not write. A tree whose structure block cannot be
// walked must fail; every failure is EFI_LOAD_ERROR.
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>

#include "tests/fuzz/fuzz_common.h"
#include "tests/fuzz/tree_reader.h"
#include "tests/host/support/road_globals.h"
#include "uefi/fdt/device_tree.h"

extern "C" {
#include "libfdt.h"
}

namespace {

constexpr const char* NAME = "fdt";

uint64_t be(const void* value, int length) {
  uint64_t v = 0;
  for (int i = 0; i < length; ++i) v = v << 8 | static_cast<const uint8_t*>(value)[i];
  return v;
}

// The property's big-endian value, which must have exactly `length` bytes.
uint64_t chosen_value(const void* tree, int chosen, const char* name, int length) {
  int got = -1;
  const void* value = fdt_getprop(tree, chosen, name, &got);
  if (value == nullptr || got != length) fuzz::fail(NAME, std::string("/chosen lacks ") + name);
  return be(value, length);
}

std::string be_bytes(uint64_t v, int length) {
  std::string b(length, '\0');
  for (int i = length - 1; i >= 0; --i, v >>= 8) b[i] = static_cast<char>(v & 0xff);
  return b;
}

// The library's lookup of /chosen from the root: the first child named
// "chosen", with or without a unit address. Index into nodes, or -1.
int chosen_index(const fuzz::TreeModel& m) {
  for (size_t i = 1; i < m.nodes.size(); ++i) {
    const std::string& n = m.nodes[i].name;
    if (m.nodes[i].depth == 1 && (n == "chosen" || n.rfind("chosen@", 0) == 0))
      return static_cast<int>(i);
  }
  return -1;
}

// What the update must make of the old tree (or of no tree): the same
// nodes and properties in the same order, /chosen (added when missing)
// holding each written value, in place of the first property of its name.
// Returns the other nodes in order and, in *chosen, /chosen's properties.
std::vector<fuzz::TreeNode> expected_tree(const fuzz::TreeModel* old,
                                         const std::vector<fuzz::TreeProperty>& writes,
                                         std::vector<fuzz::TreeProperty>* chosen) {
  std::vector<fuzz::TreeNode> nodes;
  if (old) {
    nodes = old->nodes;
  } else {
    const std::string two = be_bytes(2, 4);
    nodes.push_back({0, "", {{"#address-cells", two}, {"#size-cells", two}}});
  }
  const int at = old ? chosen_index(*old) : -1;
  chosen->clear();
  if (at >= 0) {
    *chosen = nodes[at].properties;
    nodes.erase(nodes.begin() + at);
  }
  for (const fuzz::TreeProperty& w : writes) {
    auto same = std::find_if(chosen->begin(), chosen->end(),
                             [&](const fuzz::TreeProperty& p) { return p.name == w.name; });
    if (same != chosen->end())
      same->value = w.value;
    else
      chosen->push_back(w);
  }
  std::sort(chosen->begin(), chosen->end());
  return nodes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Reader in{data, size};
  const uint8_t flags = in.u8();
  std::string command_line;
  for (uint8_t n = in.u8(); n > 0 && !in.empty(); --n) command_line += static_cast<char>(in.u8());
  uint64_t initrd_address = 0, initrd_size = 0;
  if (flags & 2) {
    initrd_address = in.u64();
    initrd_size = in.u64();
  }
  size_t tree_bytes = 0;
  const uint8_t* tree_data = in.rest(&tree_bytes);

  // The new tree's pages: one block, so that a step past them is caught.
  static uint8_t* pages = new uint8_t[NEW_TREE_BYTES];
  memset(pages, 0xaf, NEW_TREE_BYTES);
  std::unique_ptr<uint8_t[]> old_tree(new uint8_t[tree_bytes ? tree_bytes : 1]);
  memcpy(old_tree.get(), tree_data, tree_bytes);
  // A size of 0 would mean "not known"; an empty input is no tree.
  const bool no_tree = (flags & 1) || tree_bytes == 0;

  // Read before the update, which must leave the old tree as it was.
  fuzz::TreeModel old_model;
  const fuzz::TreeReading old_reading =
      no_tree ? fuzz::TreeReading::refused : fuzz::read_tree(old_tree.get(), tree_bytes, &old_model);
  const bool old_sound = old_reading == fuzz::TreeReading::sound;
  const std::string old_copy(reinterpret_cast<const char*>(tree_data), tree_bytes);

  reset_road_globals();
  fake::Options o;
  o.ram_bytes = 1u << 20;
  fake::FakeFirmware fw(o);
  const EFI_STATUS status =
      fill_chosen_node(pages, no_tree ? nullptr : old_tree.get(),
                       static_cast<uint32_t>(tree_bytes), command_line.c_str(), initrd_address,
                       initrd_size);
  fuzz::check_books(NAME, fw);
  if (status != EFI_SUCCESS) {
    if (status != EFI_LOAD_ERROR) fuzz::fail(NAME, "a failure other than EFI_LOAD_ERROR");
    return 0;
  }
  // A structure block that cannot be walked is as invalid as a bad header.
  if (old_reading == fuzz::TreeReading::broken)
    fuzz::fail(NAME, "a tree whose structure cannot be walked was taken");

  if (fdt_check_header(pages) != 0) fuzz::fail(NAME, "the new tree's header is not valid");
  if (fdt_totalsize(pages) > NEW_TREE_BYTES) fuzz::fail(NAME, "the new tree outgrows its pages");
  if (fdt_num_mem_rsv(pages) != 0) fuzz::fail(NAME, "reservation entries are left");
  if (memcmp(old_tree.get(), old_copy.data(), tree_bytes) != 0)
    fuzz::fail(NAME, "the old tree was written to");
  const int chosen = fdt_path_offset(pages, "/chosen");
  if (chosen < 0) fuzz::fail(NAME, "no /chosen");
  if (chosen_value(pages, chosen, "movra,uefi-system-table", 8) !=
      reinterpret_cast<uintptr_t>(fw.table()))
    fuzz::fail(NAME, "the system table address is wrong");
  if (chosen_value(pages, chosen, "movra,uefi-mmap-start", 8) != ~0ull ||
      chosen_value(pages, chosen, "movra,uefi-mmap-size", 4) != 0xffffffffu ||
      chosen_value(pages, chosen, "movra,uefi-mmap-desc-size", 4) != 0xffffffffu ||
      chosen_value(pages, chosen, "movra,uefi-mmap-desc-ver", 4) != 0xffffffffu)
    fuzz::fail(NAME, "a memory-map placeholder is wrong");
  // The command line is what the library stores up to its first NUL.
  const std::string line(command_line.c_str());
  if (!line.empty()) {
    int length = 0;
    const char* bootargs = static_cast<const char*>(fdt_getprop(pages, chosen, "bootargs", &length));
    if (bootargs == nullptr || length != static_cast<int>(line.size()) + 1 ||
        memcmp(bootargs, line.c_str(), line.size() + 1) != 0)
      fuzz::fail(NAME, "bootargs is not the command line");
  }
  if (initrd_size != 0 &&
      (chosen_value(pages, chosen, "movra,initrd-start", 8) != initrd_address ||
       chosen_value(pages, chosen, "movra,initrd-end", 8) != initrd_address + initrd_size))
    fuzz::fail(NAME, "the initial ramdisk range is wrong");

  // The update passes on what it does not write, broken parts included;
  // a sound tree must come out whole.
  if (!no_tree && !old_sound) return 0;
  fuzz::TreeModel new_model;
  if (fuzz::read_tree(pages, NEW_TREE_BYTES, &new_model) != fuzz::TreeReading::sound)
    fuzz::fail(NAME, "a sound tree comes out unreadable");
  if (new_model.reservations != 0) fuzz::fail(NAME, "reservation entries are left");
  if (!no_tree && new_model.boot_cpu != old_model.boot_cpu)
    fuzz::fail(NAME, "the boot processor changed");
  std::vector<fuzz::TreeProperty> writes;
  if (!line.empty()) writes.push_back({"bootargs", line + '\0'});
  if (initrd_size != 0) {
    writes.push_back({"movra,initrd-start", be_bytes(initrd_address, 8)});
    writes.push_back({"movra,initrd-end", be_bytes(initrd_address + initrd_size, 8)});
  }
  writes.push_back({"movra,uefi-system-table", be_bytes(reinterpret_cast<uintptr_t>(fw.table()), 8)});
  writes.push_back({"movra,uefi-mmap-start", std::string(8, '\xff')});
  writes.push_back({"movra,uefi-mmap-size", std::string(4, '\xff')});
  writes.push_back({"movra,uefi-mmap-desc-size", std::string(4, '\xff')});
  writes.push_back({"movra,uefi-mmap-desc-ver", std::string(4, '\xff')});
  std::vector<fuzz::TreeProperty> chosen_expected;
  const std::vector<fuzz::TreeNode> others =
      expected_tree(no_tree ? nullptr : &old_model, writes, &chosen_expected);
  const int new_chosen = chosen_index(new_model);
  if (new_chosen < 0) fuzz::fail(NAME, "no /chosen among the root's children");
  std::vector<fuzz::TreeProperty> chosen_got = new_model.nodes[new_chosen].properties;
  std::sort(chosen_got.begin(), chosen_got.end());
  if (chosen_got != chosen_expected) fuzz::fail(NAME, "/chosen does not hold exactly what it should");
  new_model.nodes.erase(new_model.nodes.begin() + new_chosen);
  // A created root's two properties come in the library's order.
  if (no_tree && !new_model.nodes.empty())
    std::sort(new_model.nodes[0].properties.begin(), new_model.nodes[0].properties.end());
  if (new_model.nodes != others) fuzz::fail(NAME, "a node or property of the old tree was lost or changed");
  return 0;
}
