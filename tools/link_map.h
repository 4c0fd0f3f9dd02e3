// The linker's map of the linked program, read for what the ELF file no longer shows: where the
// GOT lies once the linker script has merged it into another output section.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mkimage {

struct address_range {
    uint64_t start = 0;
    uint64_t end = 0;

    bool contains(uint64_t address, uint64_t size) const { return address >= start && address + size <= end; }
    bool overlaps(uint64_t address, uint64_t size) const { return address < end && start < address + size; }
};

// The address ranges of the input sections .got and .got.plt (and of output sections so named)
// in ld.lld's map ("VMA LMA Size Align Out/In ..." in hexadecimal columns).
std::vector<address_range> find_got_in_link_map(const std::string &map);

}  // namespace mkimage
