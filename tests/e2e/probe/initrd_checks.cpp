// The initial RAM disk the boot image hands over: its table, with the FNV-1a hash of the bytes it
// describes, and the tagged events of the firmware's final-events table, where the disk's
// measurement stands (it comes after the copy of the event log), each with its SHA-256 digest.
#include "checks.h"
#include "firmware_tables.h"
#include "report.h"

namespace {

constexpr guid_bytes INITRD_MEDIA_GUID =
    make_guid(0x5568e427, 0x68fc, 0x4f3d, {0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68});
constexpr guid_bytes TCG2_FINAL_EVENTS_GUID =
    make_guid(0x1e2ed096, 0x30e2, 0x4254, {0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25});

constexpr uint64_t FNV_OFFSET_BASIS = 0xcbf29ce484222325;
constexpr uint64_t FNV_PRIME = 0x100000001b3;

// The final-events table: Version, NumberOfEvents, then crypto-agile entries.
constexpr uint64_t FINAL_EVENTS_COUNT = 8;
constexpr uint64_t FINAL_EVENTS_FIRST = 16;
constexpr uint32_t EV_EVENT_TAG = 6;
constexpr uint16_t ALG_SHA256 = 0x000B;
// More than a boot logs; bounds the walk over a damaged table.
constexpr uint64_t MAX_FINAL_EVENTS = 4096;
constexpr uint32_t MAX_EVENT_SIZE = 0x100000;

// The digest sizes of the TCG algorithms a firmware may log; 0 for any other.
uint32_t digest_size(uint32_t algorithm_id)
{
    switch (algorithm_id) {
    case 0x0004: return 20;  // SHA-1
    case 0x000B: return 32;  // SHA-256
    case 0x000C: return 48;  // SHA-384
    case 0x000D: return 64;  // SHA-512
    case 0x0012: return 32;  // SM3-256
    default: return 0;
    }
}

// One entry: its tagged event reported; returns the address behind it, or 0 when it cannot be read.
uint64_t report_final_event(uint64_t entry)
{
    const uint32_t pcr = le32(entry);
    const uint32_t type = le32(entry + 4);
    const uint32_t count = le32(entry + 8);
    uint64_t cursor = entry + 12;
    uint64_t sha256 = 0;
    if (count > 8)
        return 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t id = le16(cursor);
        const uint32_t size = digest_size(id);
        if (size == 0)
            return 0;
        if (id == ALG_SHA256)
            sha256 = cursor + 2;
        cursor += 2 + size;
    }
    const uint32_t event_size = le32(cursor);
    if (event_size > MAX_EVENT_SIZE)
        return 0;
    if (type == EV_EVENT_TAG && event_size >= 8) {
        begin_line("final-tagged-event", nullptr);
        print("pcr %u tag 0x%x sha256 ", pcr, le32(cursor + 4));
        if (sha256)
            print_hex_bytes(reinterpret_cast<const uint8_t *>(sha256), 32);
        else
            print("none");
        end_line();
    }
    return cursor + 4 + event_size;
}

void report_final_events(uint64_t system_table)
{
    const uint64_t table = find_config_table(system_table, TCG2_FINAL_EVENTS_GUID);
    if (!plausible_address(table))
        return;
    const uint64_t count = load_u64(table + FINAL_EVENTS_COUNT);
    uint64_t entry = table + FINAL_EVENTS_FIRST;
    for (uint64_t i = 0; i < count && i < MAX_FINAL_EVENTS && entry; ++i)
        entry = report_final_event(entry);
}

}  // namespace

void check_initrd_table(uint64_t system_table)
{
    const uint64_t table = find_config_table(system_table, INITRD_MEDIA_GUID);
    if (!plausible_address(table)) {
        observation("initrd-table", "absent");
        return;
    }
    const uint64_t base = load_u64(table);
    const uint64_t size = load_u64(table + 8);
    uint64_t hash = FNV_OFFSET_BASIS;
    for (uint64_t i = 0; i < size; ++i)
        hash = (hash ^ byte_at(base + i)) * FNV_PRIME;
    observation("initrd-table", "base 0x%x size %u fnv1a64 0x%x", base, size, hash);
    report_final_events(system_table);
}
