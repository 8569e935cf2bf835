// Trees laid out by hand that dtc refuses to write, each breaking one rule
// of the format that the library's own lookups take for granted. All have a
// 40-byte header, an empty reservation map at 40 and the structure block at
// 56; the hex is the whole tree.
#pragma once
#include <stdint.h>
#include <string.h>

#include <vector>

namespace hand_trees {

inline std::vector<uint8_t> from_hex(const char* hex) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::vector<uint8_t> out(strlen(hex) / 2);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  return out;
}

// Empty root, closed, then a second top-level node "a": the library's full
// check refuses it, its path lookup reads before the caller's buffer.
inline constexpr char kTwoRoots[] =
    "d00dfeed00000056000000380000005400000028000000110000001000000000000000020000001c00000000"
    "000000000000000000000000000000010000000000000002000000016100000000000002000000096100";

// A NOP, then the empty root: the library looks for the root at offset 0.
inline constexpr char kNopBeforeRoot[] =
    "d00dfeed0000004e000000380000004c00000028000000110000001000000000000000020000001400000000"
    "00000000000000000000000000000004000000010000000000000002000000096100";

// A structure block of FDT_END alone: no node at all.
inline constexpr char kOnlyEnd[] =
    "d00dfeed0000003e000000380000003c00000028000000110000001000000000000000020000000400000000"
    "000000000000000000000000000000096100";

// Version 16, its strings block sized 3 bytes ("reg" without its NUL), the
// root's "device_type" = "memory" named at offset 4, past that size but
// inside the total, where the library reads names before version 17.
inline constexpr char kNamesPastTheStrings[] =
    "d00dfeed0000006c000000380000005c00000028000000100000001000000000000000030000002400000000"
    "00000000000000000000000000000001000000000000000300000007000000046d656d6f7279000000000002"
    "00000009726567006465766963655f7479706500";

// The same rules broken in trees that hold a memory range, so that a reader
// taking them would move the RAM start: "device_type" = "memory" and
// reg = <0x40000000 0x10000000> with one cell each.
//
// Sound, as the control: the root is the memory node.
inline constexpr char kMemoryRoot[] =
    "d00dfeed00000080000000380000007000000028000000110000001000000000000000100000003800000000"
    "00000000000000000000000000000001000000000000000300000007000000006d656d6f7279000000000003"
    "000000080000000c400000001000000000000002000000096465766963655f747970650072656700";
// Empty root, then a second top-level node "memory" holding the range.
inline constexpr char kMemoryInASecondRoot[] =
    "d00dfeed00000090000000380000008000000028000000110000001000000000000000100000004800000000"
    "000000000000000000000000000000010000000000000002000000016d656d6f727900000000000300000007"
    "000000006d656d6f7279000000000003000000080000000c4000000010000000000000020000000964657669"
    "63655f747970650072656700";
// A NOP, then the memory root.
inline constexpr char kMemoryRootAfterANop[] =
    "d00dfeed00000084000000380000007400000028000000110000001000000000000000100000003c00000000"
    "0000000000000000000000000000000400000001000000000000000300000007000000006d656d6f72790000"
    "00000003000000080000000c400000001000000000000002000000096465766963655f747970650072656700";
// Version 16, the memory root, its names at 0 and 12 of a strings block
// whose header says 3 bytes.
inline constexpr char kMemoryNamesPastTheStrings[] =
    "d00dfeed00000080000000380000007000000028000000100000001000000000000000030000003800000000"
    "00000000000000000000000000000001000000000000000300000007000000006d656d6f7279000000000003"
    "000000080000000c400000001000000000000002000000096465766963655f747970650072656700";

}  // namespace hand_trees
