/*
 * Scans the map line by line and keeps the address range of each non-empty GOT entry, passing over
 * lines that do not have the expected columns.
 */
#include "tools/link_map.h"

#include <sstream>

namespace mkimage {
namespace {

bool names_got(const std::string &name) {
    for (const char *got : {".got", ".got.plt"}) {
        // The closing parenthesis is part of the match, so ":(.got)" does not accept
        // "a.o:(.got.plt)".
        const std::string input = std::string(":(") + got + ")";  // "<internal>:(.got)"
        if (name == got ||
            (name.size() > input.size() && name.compare(name.size() - input.size(), input.size(), input) == 0)) {
            return true;
        }
    }
    return false;
}

bool parse_hex(const std::string &text, uint64_t &value) {
    // The digits are checked first because std::stoull alone would accept a sign, a 0x prefix or
    // trailing text.
    if (text.empty() || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return false;
    }
    value = std::stoull(text, nullptr, 16);
    return true;
}

}  // namespace

std::vector<address_range> find_got_in_link_map(const std::string &map) {
    std::vector<address_range> ranges;
    std::istringstream lines(map);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream columns(line);
        std::string vma, lma, size, align, name;
        uint64_t start = 0;
        uint64_t length = 0;
        uint64_t ignored = 0;
        // The heading line is dropped here, since "VMA" is not hexadecimal.
        if (!(columns >> vma >> lma >> size >> align >> name) || !parse_hex(vma, start) || !parse_hex(lma, ignored) ||
            !parse_hex(size, length) || !names_got(name)) {
            continue;
        }
        // A start of 401000 and a size of 20 give [0x401000, 0x401020).
        if (length != 0) {
            ranges.push_back({start, start + length});
        }
    }
    return ranges;
}

}  // namespace mkimage
