// The string area of a test's SMBIOS structure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Appends each string with its NUL, then the closing NUL (two NULs when there is no string).
inline void append_string_area(std::vector<uint8_t> &out, const std::vector<std::string> &strings)
{
    for (const std::string &text : strings) {
        out.insert(out.end(), text.begin(), text.end());
        out.push_back(0);
    }
    if (strings.empty())
        out.push_back(0);
    out.push_back(0);
}
