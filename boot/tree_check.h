// A bounded walk of a flattened device tree from outside, made before libfdt opens it: libfdt
// trusts the reservation list and the structure block once the header looks right.
#pragma once

#include <stdint.h>

// True when the tree, whose header fdt_check_header accepted, is whole: its reservation list
// ends inside it, its structure and strings blocks lie inside its totalsize, and its structure
// block is a balanced sequence of known tokens with terminated names, ending with FDT_END.
// `available` is the size of the buffer the tree came in, or 0 when only its totalsize is known.
bool tree_is_well_formed(const void *tree, uint64_t available);
