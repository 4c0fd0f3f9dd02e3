/*
 * Reads a device tree blob in place, without copying it. open_tree decodes the big-endian header
 * and checks where the blocks lie; the lookups take the tree it filled and rely on those bounds.
 * read_token decodes one structure token and tells where the next begins, scan_node walks such
 * tokens at the level directly below a node, and find_child and find_property hand it a test for
 * the token they want. Names and values point into the blob, which has to outlive them.
 */
#include "tree.h"

namespace {

constexpr uint32_t TOKEN_BEGIN_NODE = 1;
constexpr uint32_t TOKEN_END_NODE = 2;
constexpr uint32_t TOKEN_PROP = 3;
constexpr uint32_t TOKEN_NOP = 4;
constexpr uint32_t TOKEN_END = 9;

constexpr uint32_t HEADER_SIZE = 40;

struct token {
    uint32_t tag;
    uint32_t next;  // offset of the token behind this one
    const char *name;  // begin node: the node's name
    uint32_t name_offset;  // property: its name in the strings block
    const uint8_t *value;
    uint32_t length;
};

// Rounds up to a multiple of 4: 13 becomes 16, and 16 stays 16.
uint32_t align4(uint32_t v) { return (v + 3) & ~3u; }

// Length of a NUL-terminated text inside [p, p + limit), or -1 when there is no NUL.
int64_t bounded_length(const uint8_t *p, uint32_t limit)
{
    for (uint32_t i = 0; i < limit; ++i)
        if (p[i] == 0)
            return i;
    return -1;
}

// Needs an offset that is a multiple of 4 with at least four bytes left in the block. An unknown
// tag, or a name or value that runs out of the block, gives false, and out may then be partly
// filled.
bool read_token(const tree &t, uint32_t offset, token &out)
{
    const uint8_t *block = t.base + t.off_struct;
    if (offset % 4 || offset > t.size_struct || t.size_struct - offset < 4)
        return false;
    out = token{};
    out.tag = load_be32(block + offset);
    uint32_t at = offset + 4;
    switch (out.tag) {
    case TOKEN_BEGIN_NODE: {
        const int64_t n = bounded_length(block + at, t.size_struct - at);
        if (n < 0)
            return false;
        out.name = reinterpret_cast<const char *>(block + at);
        // Steps over the name, its NUL and the padding: "chosen" at offset 4 has n = 6, so 4 + 6 +
        // 1 = 11 and the next token is at 12.
        at = align4(at + static_cast<uint32_t>(n) + 1);
        break;
    }
    case TOKEN_PROP: {
        if (t.size_struct - at < 8)
            return false;
        out.length = load_be32(block + at);
        out.name_offset = load_be32(block + at + 4);
        at += 8;
        if (out.length > t.size_struct - at)
            return false;
        out.value = block + at;
        at = align4(at + out.length);
        break;
    }
    case TOKEN_END_NODE:
    case TOKEN_NOP:
    case TOKEN_END:
        break;
    default:
        return false;
    }
    out.next = at;
    return true;
}

bool name_matches(const char *node_name, const char *wanted)
{
    bool wanted_has_unit = false;
    for (const char *w = wanted; *w; ++w)
        wanted_has_unit |= *w == '@';
    while (*wanted && *node_name == *wanted) {
        ++node_name;
        ++wanted;
    }
    if (*wanted)
        return false;
    // node_name now stands behind the common part. For "memory" that may be "@40000000", which
    // matches, while the "-" of a longer name does not.
    return *node_name == '\0' || (!wanted_has_unit && *node_name == '@');
}

bool strings_entry_is(const tree &t, uint32_t offset, const char *name)
{
    if (offset >= t.size_strings)
        return false;
    const uint8_t *s = t.base + t.off_strings + offset;
    const uint32_t limit = t.size_strings - offset;
    uint32_t i = 0;
    for (; i < limit && name[i]; ++i)
        if (s[i] != static_cast<uint8_t>(name[i]))
            return false;
    // Both texts have to end together. Running out of the block is no match, nor is an entry that
    // merely begins with name.
    return i < limit && s[i] == 0;
}

// Calls visit for each token directly inside the node at offset (depth 1 below it) until visit
// returns true; returns the offset of that token, or -1.
template <typename Visit>
int32_t scan_node(const tree &t, int32_t node, Visit visit)
{
    token tok;
    if (node < 0 || !read_token(t, static_cast<uint32_t>(node), tok) || tok.tag != TOKEN_BEGIN_NODE)
        return -1;
    // Counts the child nodes still open. Tokens inside them are stepped over, and an end token met
    // at depth 0 closes the scanned node itself.
    int depth = 0;
    for (uint32_t offset = tok.next;; offset = tok.next) {
        if (!read_token(t, offset, tok))
            return -1;
        switch (tok.tag) {
        case TOKEN_BEGIN_NODE:
            if (depth == 0 && visit(tok))
                return static_cast<int32_t>(offset);
            ++depth;
            break;
        case TOKEN_END_NODE:
            if (depth == 0)
                return -1;
            --depth;
            break;
        case TOKEN_PROP:
            if (depth == 0 && visit(tok))
                return static_cast<int32_t>(offset);
            break;
        case TOKEN_END:
            return -1;
        // Only NOP tokens arrive here, since read_token has already refused unknown tags.
        default:
            break;
        }
    }
}

}  // namespace

uint32_t load_be32(const uint8_t *p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

uint64_t load_be64(const uint8_t *p) { return (uint64_t{load_be32(p)} << 32) | load_be32(p + 4); }

bool open_tree(tree &t, const void *blob)
{
    t = tree{};
    t.base = static_cast<const uint8_t *>(blob);
    if (!t.base)
        return false;
    t.magic = load_be32(t.base);
    if (t.magic != TREE_MAGIC)
        return false;
    t.totalsize = load_be32(t.base + 4);
    t.off_struct = load_be32(t.base + 8);
    t.off_strings = load_be32(t.base + 12);
    t.off_rsvmap = load_be32(t.base + 16);
    t.version = load_be32(t.base + 20);
    t.last_comp_version = load_be32(t.base + 24);
    t.size_strings = load_be32(t.base + 32);
    t.size_struct = load_be32(t.base + 36);
    // Version 17 is the layout read here; a newer tree passes when it declares itself still
    // compatible with 17.
    if (t.version < 17 || t.last_comp_version > 17 || t.totalsize < HEADER_SIZE)
        return false;
    // Compares size with the room left behind offset, because the sum could wrap in 32 bits:
    // 0xFFFFFFF0 + 0x20 would give 0x10.
    const auto inside = [&](uint32_t offset, uint32_t size) {
        return offset >= HEADER_SIZE && offset <= t.totalsize && size <= t.totalsize - offset;
    };
    return inside(t.off_struct, t.size_struct) && inside(t.off_strings, t.size_strings) &&
           inside(t.off_rsvmap, 0) && t.off_rsvmap % 8 == 0 && t.off_struct % 4 == 0;
}

int64_t count_reservations(const tree &t)
{
    for (int64_t n = 0;; ++n) {
        // Entries are pairs of 64-bit values, so entry 2 starts 32 bytes into the block. The sum
        // is made in 64 bits and cannot wrap before it passes totalsize.
        const uint64_t at = t.off_rsvmap + static_cast<uint64_t>(n) * 16;
        if (at + 16 > t.totalsize)
            return -1;
        if (load_be64(t.base + at) == 0 && load_be64(t.base + at + 8) == 0)
            return n;
    }
}

int32_t tree_root(const tree &t)
{
    token tok;
    uint32_t offset = 0;
    while (read_token(t, offset, tok) && tok.tag == TOKEN_NOP)
        offset = tok.next;
    if (!read_token(t, offset, tok) || tok.tag != TOKEN_BEGIN_NODE || tok.name[0] != '\0')
        return -1;
    return static_cast<int32_t>(offset);
}

int32_t find_child(const tree &t, int32_t parent, const char *name)
{
    return scan_node(t, parent, [&](const token &tok) {
        return tok.tag == TOKEN_BEGIN_NODE && name_matches(tok.name, name);
    });
}

bool find_property(const tree &t, int32_t node, const char *name, tree_property &property)
{
    const uint8_t *value = nullptr;
    uint32_t length = 0;
    // scan_node returns just the token's offset, so the visitor copies out the value itself. The
    // caller's property is written on success only.
    const int32_t found = scan_node(t, node, [&](const token &tok) {
        if (tok.tag != TOKEN_PROP || !strings_entry_is(t, tok.name_offset, name))
            return false;
        value = tok.value;
        length = tok.length;
        return true;
    });
    if (found < 0)
        return false;
    property = tree_property{value, length};
    return true;
}
