// One bounded pass over a device tree's structure block, for trees that
// come from outside (a boot loader, the firmware, a file). The tree library
// trusts every length it steps over, so a single bad length makes its walks
// stand still or run off the tree; a tree that passes this walk cannot.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
// True when the structure block of `tree` reads as the library reads it and
// ends: it begins with the root node's BEGIN_NODE, every tag moves forward
// and stays inside the structure block and the total size, node names end
// inside the structure block, property names lie and end inside the strings
// block as the header sizes it (from version 3, which records that size),
// properties sit inside a node, nodes nest and close, and after the root
// closes only NOPs come before FDT_END.
//
// bytes_held is the number of bytes readable at `tree`; 0 means unknown, and
// then the header's total size alone bounds the walk. The magic is the
// caller's to check; the header is read byte by byte, so the tree may sit at
// any address, and nothing outside the tree's bounds is read.
//
// Safe to call before the global offset table is corrected: it keeps its
// state on the stack and calls nothing.
bool fdt_structure_walks(const void* tree, uint32_t bytes_held);
#ifdef __cplusplus
}
#endif
