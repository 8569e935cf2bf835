// The device tree handed to the kernel proper: found in the firmware's
// tables or read from files by the entry, copied (or created) here into
// its own 2 MiB and given the boot facts under /chosen.
#include "lib/cstring.h"
#include "lib/fdt_walk.h"
#include "uefi/console/console.h"
#include "uefi/cpu_state.h"
#include "uefi/fdt/cells.h"
#include "uefi/fdt/device_tree.h"

// The device-tree library is C and declares itself without C linkage.
extern "C" {
#include "libfdt.h"
}

namespace {

uint32_t address_of(const void* p) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

// An empty tree as the library's sequential writer lays one out (header,
// an empty reservation block, the root node alone, no strings). Opening
// this copy into the new pages keeps that writer out of the image.
alignas(8) constexpr uint8_t empty_tree[80] = {
    0xd0, 0x0d, 0xfe, 0xed, 0x00, 0x00, 0x00, 0x50,  // magic, total size
    0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x50,  // structure, strings
    0x00, 0x00, 0x00, 0x30, 0x00, 0x00, 0x00, 0x11,  // reservations, version 17
    0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00,  // last compatible 2, boot CPU 0
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10,  // strings size, structure size
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // up to the reservation block
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // its terminating entry
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,  // root node, empty name
    0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x09,  // end of node, end of structure
};

// What a tree from outside (the firmware's table or "dtb=" files) is found
// to be before the library reads any of it in place.
enum class TreeVerdict : uint8_t { kValid, kInvalidHeader, kTruncated };

// Every rule a tree from outside must meet, for both of its sources.
// bytes_held is the number of bytes read from files, 0 when unknown (the
// firmware's table gives no size).
TreeVerdict judge_outside_tree(const void* tree, uint32_t bytes_held) {
  // The library loads the header and the blocks as words, some of them
  // several words at once, and those loads fault on an address that is not
  // word-aligned even with the MMU on. The format asks for 8, but a tree
  // only read here and copied into the new pages needs no more than 4, so
  // no more is refused.
  if (address_of(tree) % 4 != 0) return TreeVerdict::kInvalidHeader;
  // Fewer bytes than a header hold no valid header, and checking one would
  // already read past them.
  if ((bytes_held != 0 && bytes_held < sizeof(fdt_header)) || fdt_check_header(tree) != 0)
    return TreeVerdict::kInvalidHeader;
  if (bytes_held != 0 && bytes_held < fdt_totalsize(tree)) return TreeVerdict::kTruncated;
  // Reservation entries and structure tags are read in place as the aligned
  // words the format places them at; on a misaligned block those reads
  // fault. A reservation map with no end entry inside the tree makes the
  // copy size the map negatively.
  // Before version 16 property values sat on 8-byte boundaries; the
  // library's copy stamps such a tree 17 without moving them, and the
  // kernel proper would read shifted properties and lose nodes.
  if (fdt_off_mem_rsvmap(tree) % 8 != 0 || fdt_off_dt_struct(tree) % 4 != 0 ||
      fdt_num_mem_rsv(tree) < 0 || fdt_version(tree) < 16)
    return TreeVerdict::kInvalidHeader;
  // A length that steps the library's walks back onto their own tag, or
  // past the block, passes every header check and then hangs the boot (or
  // runs off the tree) at the first lookup.
  if (!fdt_structure_walks(tree, bytes_held)) return TreeVerdict::kInvalidHeader;
  return TreeVerdict::kValid;
}

// Opens a copy of the old tree in the new pages, or creates an empty one.
bool open_or_create(void* tree, const void* old_tree, uint32_t old_tree_size) {
  if (old_tree) {
    switch (judge_outside_tree(old_tree, old_tree_size)) {
      case TreeVerdict::kValid:
        break;
      case TreeVerdict::kInvalidHeader:
        stub_print("\x01" "3ERROR: Device Tree header not valid!\n");
        return false;
      case TreeVerdict::kTruncated:
        stub_print("\x01" "3ERROR: Truncated device tree! foo!\n");
        return false;
    }
    return fdt_open_into(old_tree, tree, NEW_TREE_BYTES) == 0;
  }
  if (fdt_open_into(empty_tree, tree, NEW_TREE_BYTES) != 0) return false;
  // A tree of our own speaks 64-bit addresses and sizes, like the values
  // written under /chosen.
  const int root = fdt_path_offset(tree, "/");
  const cell32 two = be32(2);
  fdt_setprop(tree, root, "#address-cells", &two, sizeof two);
  fdt_setprop(tree, root, "#size-cells", &two, sizeof two);
  return true;
}

}  // namespace

void* find_firmware_device_tree(uint32_t* size_out) {
  void* table = find_configuration_table(EFI_DTB_TABLE_GUID);
  if (!table) return nullptr;
  // The same rules as for a file's tree: one that fails them is as unusable
  // as a missing one, and the road goes on with an empty tree.
  if (judge_outside_tree(table, 0) == TreeVerdict::kValid) {
    *size_out = fdt_totalsize(table);
    return table;
  }
  stub_print("\x01" "3ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n");
  return nullptr;
}

EFI_STATUS fill_chosen_node(void* new_tree, const void* old_tree, uint32_t old_tree_size,
                            const char* command_line, uint64_t initrd_address,
                            uint64_t initrd_size) {
  if (!open_or_create(new_tree, old_tree, old_tree_size)) return EFI_LOAD_ERROR;

  // The kernel proper gets no reservation entries; the memory map says
  // what is in use.
  for (int i = fdt_num_mem_rsv(new_tree) - 1; i >= 0; --i) fdt_del_mem_rsv(new_tree, i);

  int chosen = fdt_subnode_offset(new_tree, 0, "chosen");
  if (chosen < 0) chosen = fdt_add_subnode(new_tree, 0, "chosen");
  if (chosen < 0) return EFI_LOAD_ERROR;

  if (command_line && command_line[0] != '\0') {
    const int length = static_cast<int>(strlen(command_line)) + 1;
    if (fdt_setprop(new_tree, chosen, "bootargs", command_line, length) != 0)
      return EFI_LOAD_ERROR;
  }

  if (initrd_size != 0) {
    const cell64 start = be64(initrd_address);
    const cell64 end = be64(initrd_address + initrd_size);
    if (fdt_setprop(new_tree, chosen, "movra,initrd-start", &start, sizeof start) != 0 ||
        fdt_setprop(new_tree, chosen, "movra,initrd-end", &end, sizeof end) != 0)
      return EFI_LOAD_ERROR;
  }

  // Looked up once more and used untested: a bad offset fails the next
  // write.
  chosen = fdt_subnode_offset(new_tree, 0, "chosen");

  // The memory-map values are only known after the final read; the
  // placeholders reserve their room now, since the tree gets no bigger
  // once it is packed.
  const cell64 table = be64(address_of(system_table));
  const cell64 unknown64 = be64(~0ull);
  const cell32 unknown32 = be32(~0u);
  if (fdt_setprop(new_tree, chosen, "movra,uefi-system-table", &table, sizeof table) != 0 ||
      fdt_setprop(new_tree, chosen, "movra,uefi-mmap-start", &unknown64, sizeof unknown64) != 0 ||
      fdt_setprop(new_tree, chosen, "movra,uefi-mmap-size", &unknown32, sizeof unknown32) != 0 ||
      fdt_setprop(new_tree, chosen, "movra,uefi-mmap-desc-size", &unknown32, sizeof unknown32) !=
          0 ||
      fdt_setprop(new_tree, chosen, "movra,uefi-mmap-desc-ver", &unknown32, sizeof unknown32) != 0)
    return EFI_LOAD_ERROR;

  fdt_pack(new_tree);
  return EFI_SUCCESS;
}
