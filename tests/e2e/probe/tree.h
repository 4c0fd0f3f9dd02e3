// A minimal reader of flattened device trees: header, reservation block, nodes and properties.
// Every offset is checked against the blocks the header declares, so a damaged tree gives
// "not found" or "invalid" rather than a walk through memory.
#pragma once

#include <stdint.h>

constexpr uint32_t TREE_MAGIC = 0xd00dfeed;

uint32_t load_be32(const uint8_t *p);
uint64_t load_be64(const uint8_t *p);

struct tree {
    const uint8_t *base;
    uint32_t magic;
    uint32_t totalsize;
    uint32_t off_struct;
    uint32_t off_strings;
    uint32_t off_rsvmap;
    uint32_t version;
    uint32_t last_comp_version;
    uint32_t size_strings;
    uint32_t size_struct;
};

struct tree_property {
    const uint8_t *value;
    uint32_t length;
};

// Reads the header; false when the magic, the version or a block's place is wrong.
bool open_tree(tree &t, const void *blob);

// Entries in the reservation block before its terminating empty entry, or -1 when the block
// runs past the tree.
int64_t count_reservations(const tree &t);

// Node offsets are those of the node's begin token inside the structure block; negative is none.
int32_t tree_root(const tree &t);
// The child of parent named name: an exact match, or, when name has no unit address, a child
// whose name is name followed by "@...".
int32_t find_child(const tree &t, int32_t parent, const char *name);
bool find_property(const tree &t, int32_t node, const char *name, tree_property &property);
