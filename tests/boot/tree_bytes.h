// Device trees assembled word by word, so that a test can break exactly one part of one:
// the reservation list, a token, a name, a length.
#pragma once

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace tree_bytes {

using namespace std::string_literals;

enum : uint32_t { BEGIN_NODE = 1, END_NODE = 2, PROP = 3, NOP = 4, END = 9 };

// Up to four name bytes, NUL-padded, as one structure word: name("n") is "n\0\0\0".
inline uint32_t name(const char *text)
{
    uint8_t bytes[4] = {};
    memcpy(bytes, text, strnlen(text, 4));
    return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
}

struct tree_spec {
    std::vector<uint32_t> structure;
    std::string strings;
    uint32_t version = 17;
    std::vector<std::pair<uint64_t, uint64_t>> reservations = {};  // the terminator is added
};

// A root with a 4-byte property "a" and an empty child "n".
inline tree_spec small_tree()
{
    return {{BEGIN_NODE, 0, PROP, 4, 0, 0x12345678, BEGIN_NODE, name("n"), END_NODE, END_NODE, END}, "a\0"s};
}

inline void put_be32(std::vector<uint8_t> &bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; i++)
        bytes[at + i] = uint8_t(value >> (24 - 8 * i));
}

// Header, reservation block (behind the longest header), structure block, strings block; the
// totalsize is the end of the strings.
inline std::vector<uint8_t> assemble(const tree_spec &layout)
{
    constexpr size_t reservations_at = 40;
    const size_t structure_at = reservations_at + 16 * (layout.reservations.size() + 1);
    const size_t strings_at = structure_at + 4 * layout.structure.size();
    std::vector<uint8_t> bytes(strings_at + layout.strings.size());

    put_be32(bytes, 0, 0xd00dfeed);
    put_be32(bytes, 4, uint32_t(bytes.size()));
    put_be32(bytes, 8, uint32_t(structure_at));
    put_be32(bytes, 12, uint32_t(strings_at));
    put_be32(bytes, 16, uint32_t(reservations_at));
    put_be32(bytes, 20, layout.version);
    put_be32(bytes, 24, std::min(layout.version, 16u));  // last compatible version
    put_be32(bytes, 32, uint32_t(layout.strings.size()));
    put_be32(bytes, 36, uint32_t(4 * layout.structure.size()));
    for (size_t i = 0; i < layout.reservations.size(); i++) {
        const size_t at = reservations_at + 16 * i;
        put_be32(bytes, at, uint32_t(layout.reservations[i].first >> 32));
        put_be32(bytes, at + 4, uint32_t(layout.reservations[i].first));
        put_be32(bytes, at + 8, uint32_t(layout.reservations[i].second >> 32));
        put_be32(bytes, at + 12, uint32_t(layout.reservations[i].second));
    }
    for (size_t i = 0; i < layout.structure.size(); i++)
        put_be32(bytes, structure_at + 4 * i, layout.structure[i]);
    memcpy(bytes.data() + strings_at, layout.strings.data(), layout.strings.size());
    return bytes;
}

// 72 bytes whose header is valid but whose reservation list runs to the end of the tree
// without a terminating entry.
inline std::vector<uint8_t> unterminated_reservations()
{
    std::vector<uint8_t> bytes(72);
    const uint32_t words[] = {0xd00dfeed, 0x48, 0x38, 0x48, 0x28, 0x11, 0x10, 0, 0, 0x10,
                              0,          0,    0x01000000, 0, 1, 0, 2, 9};
    for (size_t i = 0; i < std::size(words); i++)
        put_be32(bytes, 4 * i, words[i]);
    return bytes;
}

// Structure blocks broken in ways the header does not show.
inline std::vector<uint8_t> without_fdt_end()
{
    tree_spec layout = small_tree();
    layout.structure.pop_back();
    return assemble(layout);
}

inline std::vector<uint8_t> property_past_the_block()
{
    tree_spec layout = small_tree();
    layout.structure[3] = 100;
    return assemble(layout);
}

}  // namespace tree_bytes
