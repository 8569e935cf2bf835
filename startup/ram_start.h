// RAM-start check of the raw road: corrects the start-up code's guess of
// the RAM start from the boot loader's device tree.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
// The root node's cell-count property `name`, or 1 when the root or the
// property is missing or the property is shorter than one cell.
uint32_t root_cell_count(const void* tree, const char* name);
// The guess when a usable memory range of `tree` holds it (or when there is
// no usable tree), else the lowest usable base rounded up to 2 MiB.
uint32_t resolve_ram_start(uint32_t guess, const void* tree);
#ifdef __cplusplus
}
#endif
