// The structure walk. It mirrors the library's tag stepping (the same tag
// sizes, the same alignment, the same version rules) but checks each length
// against the room left before moving on, so a length that would wrap the
// library's offset sum, or step it back onto the tag it started from, ends
// this walk with a refusal instead.
//
// Raw-road rules apply: the start-up code calls this before the global
// offset table is corrected and with the MMU off, so there is no global,
// no call out, and no word load (the tree may sit at any address).
#include "lib/fdt_walk.h"

namespace {

// Header fields, as byte offsets into the header.
constexpr uint32_t kTotalSize = 4, kOffStruct = 8, kOffStrings = 12, kVersion = 20,
                   kLastCompVersion = 24, kSizeStrings = 32, kSizeStruct = 36;
// A version-17 header, the longest the library knows; no tree is shorter.
constexpr uint32_t kLongestHeader = 40;
// The library reads versions 2 to 17 and refuses the rest; below 3 its
// header has no strings-block size, below 17 no structure-block size, and
// below 16 property values of 8 bytes or more sit on 8-byte boundaries.
constexpr uint32_t kFirstVersion = 2, kSizedStringsVersion = 3, kLastCompatible = 17,
                   kSizedStructVersion = 17, kUnpaddedValuesVersion = 16;
// Offsets into the tree are the library's signed ints.
constexpr uint32_t kLargestTotal = 0x7FFFFFFEu;

constexpr uint32_t kBeginNode = 1, kEndNode = 2, kProp = 3, kNop = 4, kEnd = 9;

uint32_t load_be32(const uint8_t* b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

uint32_t header_size(uint32_t version) {
  if (version <= 2) return 32;
  if (version < kSizedStructVersion) return 36;
  return kLongestHeader;
}

// A block [offset, offset + size) inside the first `limit` bytes, past the
// header. Compared with the room left, so no sum can wrap.
bool block_fits(uint32_t offset, uint32_t size, uint32_t header, uint32_t limit) {
  return offset >= header && offset <= limit && size <= limit - offset;
}

}  // namespace

extern "C" bool fdt_structure_walks(const void* tree, uint32_t bytes_held) {
  if (tree == nullptr) return false;
  if (bytes_held != 0 && bytes_held < kLongestHeader) return false;
  const uint8_t* t = static_cast<const uint8_t*>(tree);

  const uint32_t version = load_be32(t + kVersion);
  if (version < kFirstVersion || load_be32(t + kLastCompVersion) > kLastCompatible) return false;
  const uint32_t header = header_size(version);

  const uint32_t total = load_be32(t + kTotalSize);
  if (total < header || total > kLargestTotal) return false;
  const uint32_t limit = bytes_held != 0 && bytes_held < total ? bytes_held : total;
  if (limit < header) return false;

  // Without a recorded size (before version 17) the library lets the
  // structure block reach the total.
  const uint32_t off_struct = load_be32(t + kOffStruct);
  const uint32_t off_strings = load_be32(t + kOffStrings);
  if (!block_fits(off_struct, 0, header, limit) || !block_fits(off_strings, 0, header, limit))
    return false;
  uint32_t struct_size = limit - off_struct;
  if (version >= kSizedStructVersion) {
    struct_size = load_be32(t + kSizeStruct);
    if (!block_fits(off_struct, struct_size, header, limit)) return false;
  }
  // Below version 17 the library reads names up to the total, but a copy of
  // the tree is stamped 17 and from then on holds names to the recorded
  // size: one lying past it would be overwritten by the next name the copy
  // adds. So a name must lie inside the strings block as the header sizes
  // it, wherever the header records that size.
  uint32_t strings_size = limit - off_strings;
  if (version >= kSizedStringsVersion) {
    strings_size = load_be32(t + kSizeStrings);
    if (!block_fits(off_strings, strings_size, header, limit)) return false;
  }

  // A name offset is terminated inside the strings block exactly when some
  // NUL lies at or after it: finding the last NUL once answers that for
  // every property in constant time, so a hostile tree cannot make the walk
  // quadratic.
  const uint8_t* strings = t + off_strings;
  uint32_t names_end = strings_size;  // offsets below this are terminated
  while (names_end != 0 && strings[names_end - 1] != 0) --names_end;

  // The format has one root node, and the library looks for it at offset 0
  // of the structure block: a tree that starts otherwise, or that opens a
  // second node at the top, is not one the library reads as it is laid.
  const uint8_t* s = t + off_struct;
  if (struct_size < 4 || load_be32(s) != kBeginNode) return false;
  uint32_t at = 0, depth = 0;
  for (;;) {
    if (at > struct_size || struct_size - at < 4) return false;
    const uint32_t tag = load_be32(s + at);
    at += 4;
    switch (tag) {
      case kBeginNode:
        if (depth == 0 && at != 4) return false;  // a second top-level node
        for (;;) {
          if (at >= struct_size) return false;
          if (s[at++] == 0) break;
        }
        ++depth;
        break;
      case kProp: {
        if (depth == 0 || struct_size - at < 8) return false;
        const uint32_t length = load_be32(s + at);
        const uint32_t name = load_be32(s + at + 4);
        at += 8;
        if (name >= names_end) return false;
        if (version < kUnpaddedValuesVersion && length >= 8 && at % 8 != 0) {
          if (struct_size - at < 4) return false;
          at += 4;
        }
        if (length > struct_size - at) return false;
        at += length;
        break;
      }
      case kEndNode:
        if (depth == 0) return false;
        --depth;
        break;
      case kNop:
        break;
      case kEnd:
        return depth == 0;
      default:
        return false;
    }
    // at <= struct_size < 2^31 here: rounding up cannot wrap.
    at = (at + 3) & ~3u;
  }
}
