// Fuzzes the SMBIOS string lookup and the platform check that reads the processor record through
// it, on the simulated SMBIOS protocol, over a table of arbitrary structures.
//
// The input is the table's bytes, cut into structures the way the firmware lays them out: a
// 4-byte header (Type, Length, Handle), the rest of the formatted area up to Length (zeros where
// the input ends), then the string area up to and including the first two NULs in a row (two
// NULs are added where the input ends without them). That closing pair is all the firmware
// promises about a structure, so each is given in a buffer of exactly its size: a read past it is
// a fault, and so is a string found outside the record's string area or not ending inside it.
// For the first processor record, every byte of the structure is tried as a string field; then
// the platform check runs, and it must warn exactly when it leaves the virtual map on.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "features/platform_check.h"
#include "features/smbios.h"
#include "options/switches.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/sim/sim_firmware.h"

namespace {

using fuzz::check;
using structure = std::vector<uint8_t>;

constexpr size_t header_size = sizeof(EFI_SMBIOS_TABLE_HEADER);
constexpr size_t max_input = 16384;
constexpr char warning[] = "WARNING: Working around broken SetVirtualAddressMap()";

// The index of the first pair of NULs at or behind from, or the end.
size_t closing_pair(const uint8_t *data, size_t size, size_t from)
{
    for (size_t at = from; at + 1 < size; at++)
        if (data[at] == 0 && data[at + 1] == 0)
            return at;
    return size;
}

std::vector<structure> cut_into_structures(const uint8_t *data, size_t size)
{
    std::vector<structure> table;
    size_t at = 0;
    while (size - at >= header_size) {
        const size_t formatted = data[at + 1] > header_size ? data[at + 1] : header_size;
        const size_t strings = at + formatted < size ? at + formatted : size;
        const size_t end = closing_pair(data, size, strings);
        structure s(data + at, data + end);
        s.resize(formatted > s.size() ? formatted : s.size(), 0);
        if (end + 1 < size) {
            s.insert(s.end(), {0, 0});
            at = end + 2;
        } else {
            // Closed by what the input lacks; a last NUL of the input counts as the first of them.
            if (s.size() == formatted || s.back() != 0)
                s.push_back(0);
            s.push_back(0);
            at = size;
        }
        table.push_back(std::move(s));
    }
    return table;
}

// A string found must begin in the string area and end before the structure does.
void check_string(const uint8_t *record, size_t size, const char *found)
{
    if (!found)
        return;
    const auto *begin = reinterpret_cast<const char *>(record);
    check(found >= begin + record[1] && found < begin + size);
    check(std::memchr(found, 0, static_cast<size_t>(begin + size - found)) != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > max_input)
        return -1;
    // A fresh firmware for each input, whose table holds each structure in a buffer allocated
    // anew at exactly its size, and whose lookup record and handles do not grow from run to run.
    sim::sim_firmware fw;
    fw.log_calls(false);
    const std::vector<structure> table = cut_into_structures(data, size);
    fw.install_smbios(table);
    const auto *record = reinterpret_cast<const uint8_t *>(find_smbios_record(SMBIOS_TYPE_PROCESSOR_INFORMATION));
    for (const structure &s : table) {
        if (s[0] != SMBIOS_TYPE_PROCESSOR_INFORMATION)
            continue;
        check(record && std::memcmp(record, s.data(), s.size()) == 0);
        auto *header = reinterpret_cast<const EFI_SMBIOS_TABLE_HEADER *>(record);
        for (size_t field = 0; field < s.size(); field++)
            check_string(record, s.size(), find_smbios_string(header, record + field));
        break;
    }

    check(apply_virtual_map_quirk().ok());
    const bool warned = fw.console_text().find(warning) != std::string::npos;
    check(no_virtual_map == (warned ? 0 : 1));
    return 0;
}
