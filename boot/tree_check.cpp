// The walk reads only bytes it has shown to lie inside the tree, with offsets and lengths
// compared by subtraction so that nothing wraps, and visits each byte a bounded number of times.
#include "boot/tree_check.h"

#include <stddef.h>

#include <libfdt.h>

#include "firmware/alignment.h"

namespace {

// Offsets within the tree's header and its reservation entries.
constexpr uint64_t TOTALSIZE_AT = offsetof(fdt_header, totalsize);
constexpr uint64_t OFF_DT_STRUCT_AT = offsetof(fdt_header, off_dt_struct);
constexpr uint64_t OFF_DT_STRINGS_AT = offsetof(fdt_header, off_dt_strings);
constexpr uint64_t OFF_MEM_RSVMAP_AT = offsetof(fdt_header, off_mem_rsvmap);
constexpr uint64_t VERSION_AT = offsetof(fdt_header, version);
constexpr uint64_t SIZE_DT_STRINGS_AT = offsetof(fdt_header, size_dt_strings);
constexpr uint64_t SIZE_DT_STRUCT_AT = offsetof(fdt_header, size_dt_struct);
// The fields that precede the version word, which decides how long the header is.
constexpr uint64_t HEADER_BEFORE_VERSION = VERSION_AT + sizeof(fdt32_t);
constexpr uint64_t RESERVATION_BYTES = sizeof(fdt_reserve_entry);
constexpr uint64_t RESERVATION_SIZE_AT = offsetof(fdt_reserve_entry, size);

// Versions from which a field exists.
constexpr uint32_t STRINGS_SIZE_VERSION = 3;
constexpr uint32_t UNALIGNED_VALUES_VERSION = 16;  // before it, long values are 8-aligned
constexpr uint32_t STRUCT_SIZE_VERSION = 17;

// Big-endian loads at any alignment.
uint32_t read_be32(const uint8_t *bytes) { return fdt32_ld(reinterpret_cast<const fdt32_t *>(bytes)); }

uint64_t read_be64(const uint8_t *bytes) { return fdt64_ld(reinterpret_cast<const fdt64_t *>(bytes)); }

bool fits(uint64_t offset, uint64_t length, uint64_t limit) { return offset <= limit && length <= limit - offset; }

uint64_t header_size(uint32_t version)
{
    if (version <= 1)
        return FDT_V1_SIZE;
    if (version == 2)
        return FDT_V2_SIZE;
    if (version < STRUCT_SIZE_VERSION)
        return FDT_V3_SIZE;
    return FDT_V17_SIZE;
}

// Where the blocks lie, as absolute offsets into the tree; each end is at most totalsize.
struct tree_layout {
    uint32_t version;
    uint64_t total;
    uint64_t reservations;
    uint64_t structure, structure_end;
    uint64_t strings, strings_end;
};

bool read_block(const uint8_t *tree, const tree_layout &layout, uint64_t offset_at, uint64_t size_at,
                uint32_t size_version, uint64_t header_bytes, uint64_t *start, uint64_t *end)
{
    *start = read_be32(tree + offset_at);
    if (*start < header_bytes || *start > layout.total)
        return false;
    // Without a size field the block may run up to the end of the tree.
    if (layout.version < size_version) {
        *end = layout.total;
        return true;
    }
    const uint64_t size = read_be32(tree + size_at);
    *end = *start + size;
    return fits(*start, size, layout.total);
}

bool read_layout(const uint8_t *tree, uint64_t available, tree_layout *layout)
{
    if (available != 0 && available < HEADER_BEFORE_VERSION)
        return false;
    layout->version = read_be32(tree + VERSION_AT);
    const uint64_t header_bytes = header_size(layout->version);
    if (available != 0 && available < header_bytes)
        return false;

    layout->total = read_be32(tree + TOTALSIZE_AT);
    if (layout->total < header_bytes || (available != 0 && available < layout->total))
        return false;
    layout->reservations = read_be32(tree + OFF_MEM_RSVMAP_AT);
    if (layout->reservations < header_bytes || layout->reservations > layout->total)
        return false;
    return read_block(tree, *layout, OFF_DT_STRUCT_AT, SIZE_DT_STRUCT_AT, STRUCT_SIZE_VERSION, header_bytes,
                      &layout->structure, &layout->structure_end) &&
           read_block(tree, *layout, OFF_DT_STRINGS_AT, SIZE_DT_STRINGS_AT, STRINGS_SIZE_VERSION, header_bytes,
                      &layout->strings, &layout->strings_end);
}

// The list ends with an entry whose size is zero: libfdt counts the entries so, and copies
// the list by that count.
bool reservations_terminated(const uint8_t *tree, const tree_layout &layout)
{
    for (uint64_t entry = layout.reservations; fits(entry, RESERVATION_BYTES, layout.total);
         entry += RESERVATION_BYTES)
        if (read_be64(tree + entry + RESERVATION_SIZE_AT) == 0)
            return true;
    return false;
}

// The walk through the structure block, one token at a time.
class structure_walk {
public:
    structure_walk(const uint8_t *tree, const tree_layout &layout)
        : tree_(tree), layout_(layout), position_(layout.structure), last_name_end_(last_nul_in_strings())
    {
    }

    bool run()
    {
        while (fits(position_, FDT_TAGSIZE, layout_.structure_end)) {
            const uint32_t token = read_be32(tree_ + position_);
            position_ += FDT_TAGSIZE;
            switch (token) {
            case FDT_BEGIN_NODE:
                if (!skip_node_name())
                    return false;
                depth_++;
                seen_root_ = true;
                break;
            case FDT_END_NODE:
                if (depth_ == 0)
                    return false;
                depth_--;
                break;
            case FDT_PROP:
                if (!skip_property())
                    return false;
                break;
            case FDT_NOP:
                break;
            case FDT_END:
                return seen_root_ && depth_ == 0;
            default:
                return false;
            }
        }
        return false;  // the block ended before FDT_END
    }

private:
    // One past the offset of the strings block's last NUL, or 0 without one: a name that
    // starts before it is terminated inside the block. Found once, so that checking each
    // property's name costs nothing.
    uint64_t last_nul_in_strings() const
    {
        for (uint64_t end = layout_.strings_end; end > layout_.strings; end--)
            if (tree_[end - 1] == 0)
                return end;
        return 0;
    }

    bool skip_node_name()
    {
        while (position_ < layout_.structure_end && tree_[position_] != 0)
            position_++;
        if (position_ == layout_.structure_end)
            return false;
        position_ = aligned(position_ + 1);
        return true;
    }

    bool skip_property()
    {
        if (!fits(position_, 2 * FDT_TAGSIZE, layout_.structure_end))
            return false;
        const uint64_t length = read_be32(tree_ + position_);
        const uint64_t name = layout_.strings + uint64_t(read_be32(tree_ + position_ + FDT_TAGSIZE));
        position_ += 2 * FDT_TAGSIZE;
        if (name >= last_name_end_)
            return false;

        // Older trees put values of eight bytes or more at an 8-aligned offset in the block.
        if (layout_.version < UNALIGNED_VALUES_VERSION && length >= 8 && (position_ - layout_.structure) % 8 != 0)
            position_ += FDT_TAGSIZE;
        if (!fits(position_, length, layout_.structure_end))
            return false;
        position_ = aligned(position_ + length);
        return true;
    }

    // Tokens are 4-aligned from the start of the block.
    uint64_t aligned(uint64_t offset) const
    {
        return layout_.structure + round_up(offset - layout_.structure, FDT_TAGSIZE);
    }

    const uint8_t *tree_;
    const tree_layout &layout_;
    uint64_t position_;
    const uint64_t last_name_end_;
    uint64_t depth_ = 0;
    bool seen_root_ = false;
};

}  // namespace

bool tree_is_well_formed(const void *tree, uint64_t available)
{
    const uint8_t *bytes = static_cast<const uint8_t *>(tree);
    tree_layout layout;
    return read_layout(bytes, available, &layout) && reservations_terminated(bytes, layout) &&
           structure_walk(bytes, layout).run();
}
