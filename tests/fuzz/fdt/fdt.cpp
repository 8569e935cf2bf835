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
// reservation entry, every node and property readable when the old tree's
// were, and under /chosen the values and placeholders the kernel proper
// reads; on failure the status is EFI_LOAD_ERROR.
#include <string.h>

#include <memory>
#include <string>

#include "tests/fuzz/fuzz_common.h"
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

// True when every node and property of the tree can be read.
bool walks(const void* tree) {
  int depth = 0;
  int node = 0;
  // The walk ends where the depth drops below the root's.
  for (; node >= 0 && depth >= 0; node = fdt_next_node(tree, node, &depth)) {
    int property;
    fdt_for_each_property_offset(property, tree, node) {
      const char* name = nullptr;
      int length = 0;
      if (fdt_getprop_by_offset(tree, property, &name, &length) == nullptr || name == nullptr)
        return false;
    }
    if (property != -FDT_ERR_NOTFOUND) return false;
  }
  return node >= 0 || node == -FDT_ERR_NOTFOUND;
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

  if (fdt_check_header(pages) != 0) fuzz::fail(NAME, "the new tree's header is not valid");
  if (fdt_totalsize(pages) > NEW_TREE_BYTES) fuzz::fail(NAME, "the new tree outgrows its pages");
  if (fdt_num_mem_rsv(pages) != 0) fuzz::fail(NAME, "reservation entries are left");
  // The update passes on what it does not write, broken parts included,
  // but must not break a tree that was sound.
  const bool sound = no_tree || walks(old_tree.get());
  if (sound && !walks(pages))
    fuzz::fail(NAME, "a sound tree comes out with parts that cannot be read");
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
  return 0;
}
