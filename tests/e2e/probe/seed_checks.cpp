// The random-seed table the boot image installs, and the "RandomSeed" variable behind it, read
// and written through the firmware's runtime services (at their physical addresses: the probe
// runs with the firmware's identity mapping). Two words of the command line drive the variable:
// "seed-store=N" stores N bytes of a known pattern for the next boot, and "seed-expect=N" checks
// that the table ends with that pattern. With either, the probe reports whether the variable
// exists as the boot image left it.
#include "checks.h"
#include "firmware_tables.h"
#include "report.h"

namespace {

constexpr guid_bytes SEED_TABLE_GUID = make_guid(0x1ce1e5bc, 0x7ceb, 0x42f2, {0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b});
constexpr char16_t SEED_VARIABLE[] = u"RandomSeed";

constexpr uint64_t SYSTEM_TABLE_RUNTIME_SERVICES = 0x58;
constexpr uint64_t RUNTIME_GET_VARIABLE = 0x48;
constexpr uint64_t RUNTIME_SET_VARIABLE = 0x58;
constexpr uint32_t NON_VOLATILE_BOOT_AND_RUNTIME = 0x7;
constexpr uint64_t STATUS_BUFFER_TOO_SMALL = (1ull << 63) | 5;
constexpr uint64_t STATUS_NOT_FOUND = (1ull << 63) | 14;

// Far more than any boot gathers; bounds the read of a damaged table.
constexpr uint32_t MAX_SEED_SIZE = 0x100000;
constexpr uint32_t MAX_PATTERN_SIZE = 1024;

using get_variable_fn = uint64_t (*)(const char16_t *, const guid_bytes *, uint32_t *, uint64_t *, void *);
using set_variable_fn = uint64_t (*)(const char16_t *, const guid_bytes *, uint32_t, uint64_t, const void *);

uint8_t pattern_byte(uint32_t i) { return static_cast<uint8_t>(0xA5 ^ (i * 29 + 7)); }

// The number N of a word "name=N" in the command line; 0 when there is none.
uint32_t command_line_number(const tree &t, const char *name)
{
    tree_property p;
    const int32_t chosen = find_child(t, tree_root(t), "chosen");
    if (chosen < 0 || !find_property(t, chosen, "bootargs", p))
        return 0;
    for (uint32_t at = 0; at < p.length; ++at) {
        if (at > 0 && p.value[at - 1] != ' ')
            continue;
        uint32_t i = 0;
        while (name[i] && at + i < p.length && p.value[at + i] == name[i])
            ++i;
        if (name[i] || at + i >= p.length || p.value[at + i] != '=')
            continue;
        uint32_t number = 0;
        for (uint32_t d = at + i + 1; d < p.length && p.value[d] >= '0' && p.value[d] <= '9'; ++d)
            number = number * 10 + (p.value[d] - '0');
        return number;
    }
    return 0;
}

// The table's size, or 0 when it is absent or unusable (reported).
uint32_t report_seed_table(uint64_t table)
{
    if (!table) {
        observation("seed-table", "absent");
        return 0;
    }
    const uint32_t size = load_u32(table);
    if (size == 0 || size > MAX_SEED_SIZE) {
        finding("seed-table", false, "size %u", size);
        return 0;
    }
    bool all_zero = true;
    for (uint32_t i = 0; i < size && all_zero; ++i)
        all_zero = byte_at(table + 4 + i) == 0;
    if (all_zero)
        finding("seed-table", false, "size %u, all zero", size);
    else
        observation("seed-table", "present size %u, not all zero", size);
    return size;
}

void check_stored_pattern(uint64_t table, uint32_t size, uint32_t expected)
{
    if (size < expected) {
        finding("seed-variable-bytes", false, "a table of %u bytes cannot end with %u stored bytes", size, expected);
        return;
    }
    bool same = true;
    for (uint32_t i = 0; i < expected && same; ++i)
        same = byte_at(table + 4 + size - expected + i) == pattern_byte(i);
    finding("seed-variable-bytes", same, same ? "the table's last %u bytes are the stored ones"
                                              : "the table's last %u bytes differ from the stored ones",
            expected);
}

void report_seed_variable(uint64_t runtime)
{
    auto get_variable = reinterpret_cast<get_variable_fn>(load_u64(runtime + RUNTIME_GET_VARIABLE));
    uint64_t size = 0;
    uint32_t attributes = 0;
    const uint64_t status = get_variable(SEED_VARIABLE, &SEED_TABLE_GUID, &attributes, &size, nullptr);
    if (status == STATUS_NOT_FOUND)
        observation("seed-variable", "absent");
    else if (status == STATUS_BUFFER_TOO_SMALL)
        observation("seed-variable", "present %u bytes", size);
    else
        observation("seed-variable", "status 0x%x", status);
}

void store_seed_variable(uint64_t runtime, uint32_t size)
{
    if (size > MAX_PATTERN_SIZE) {
        finding("seed-variable-store", false, "%u bytes is more than the probe stores", size);
        return;
    }
    uint8_t data[MAX_PATTERN_SIZE];
    for (uint32_t i = 0; i < size; ++i)
        data[i] = pattern_byte(i);
    auto set_variable = reinterpret_cast<set_variable_fn>(load_u64(runtime + RUNTIME_SET_VARIABLE));
    const uint64_t status =
        set_variable(SEED_VARIABLE, &SEED_TABLE_GUID, NON_VOLATILE_BOOT_AND_RUNTIME, size, data);
    finding("seed-variable-store", status == 0, "%u bytes, status 0x%x", size, status);
}

}  // namespace

void check_seed_table(const tree &t, uint64_t system_table)
{
    const uint64_t table = find_config_table(system_table, SEED_TABLE_GUID);
    const uint32_t size = report_seed_table(table);
    const uint32_t expected = command_line_number(t, "seed-expect");
    const uint32_t store = command_line_number(t, "seed-store");
    if (expected && size)
        check_stored_pattern(table, size, expected);
    if (!expected && !store)
        return;

    const uint64_t runtime = load_u64(system_table + SYSTEM_TABLE_RUNTIME_SERVICES);
    if (!plausible_address(runtime)) {
        finding("runtime-services", false, "0x%x is not a usable address", runtime);
        return;
    }
    report_seed_variable(runtime);
    if (store)
        store_seed_variable(runtime, store);
}
