// Fuzzes the sizing and copy of the firmware's TPM event log (publish_tpm_event_log) on the
// simulated firmware, in both log formats and with a final-events table.
//
// The simulated firmware is corrupt only where the product can tell: the log's first event is
// any bytes, while the entries the product must take at their word (the last entry, the
// final-events entries) are laid out as those first bytes describe them, in exactly sized
// buffers. So a read the product makes past what the firmware gave is a fault (AddressSanitizer
// reports it), and so is a table whose log is longer than the firmware's log or differs from it.
//
// Input, little-endian; missing bytes read as zero:
//   u8   setup: bits 0-1 the firmware (0: TPM protocol, crypto-agile log; 1: TPM protocol with
//        only a TCG 1.2 log; 2: confidential-computing protocol), bits 2-3 the last entry
//        (0: none; 1: the first event; 2: an entry behind the prefix)
//   u32  prefix size n, then n bytes: the first event and any entries before the last. Unless an
//        entry follows it, the first event's EventSize is set to the rest of the prefix, as its
//        own size is then all that bounds it.
//   u64  NumberOfEvents of the final-events table
//   u8   final-events entries laid out (modulo 5), behind which one entry that cannot be sized
//   then the last entry (when behind the prefix) and the final-events entries, each:
//        u32 EventType, u8 shape, [digests], u16 EventSize (that many data bytes follow it).
//        TCG 1.2 last entry: only u16 EventSize.
//        shape 0: digest count and digests as the first event lists its algorithms; otherwise
//        digest count shape - 1, each digest u8 pick: the pick-th listed algorithm, or when
//        none is listed there, a u16 algorithm identifier of the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <vector>

#include "features/tpm_log.h"
#include "features/tpm_log_table.h"
#include "tests/sim/sim_firmware.h"
#include "uefi/tcg.h"

namespace {

using bytes = std::vector<uint8_t>;

enum class firmware_kind { tpm_agile, tpm_tcg12, cc_agile };
enum class last_entry_kind { none, first_event, behind_prefix };

// Far above what one entry the product walks can need (16 digests of 64 KiB), while no input
// makes the laid-out memory grow without end.
constexpr size_t most_entry_bytes = 2u << 20;

void check(bool condition)
{
    if (!condition)
        abort();
}

class input_reader {
public:
    input_reader(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    uint64_t read(unsigned count)
    {
        uint64_t value = 0;
        for (unsigned i = 0; i < count; i++)
            value |= uint64_t{next()} << (8 * i);
        return value;
    }

    bytes take(uint64_t count)
    {
        size_t taken = count < size_ - at_ ? static_cast<size_t>(count) : size_ - at_;
        bytes out(data_ + at_, data_ + at_ + taken);
        at_ += taken;
        return out;
    }

private:
    uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }

    const uint8_t *data_;
    size_t size_;
    size_t at_ = 0;
};

uint32_t le32(const bytes &b, size_t at)
{
    uint32_t value = 0;
    std::memcpy(&value, b.data() + at, 4);
    return value;
}

void put(bytes &out, uint64_t value, unsigned count)
{
    for (unsigned i = 0; i < count; i++)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The {algorithm, digest size} pairs the first event lists, as far as they lie inside the prefix.
struct algorithm_list {
    std::vector<std::pair<uint16_t, uint16_t>> pairs;
    uint32_t count = 0;  // numberOfAlgorithms as written

    explicit algorithm_list(const bytes &prefix)
    {
        constexpr size_t pairs_at = TCG_PCR_EVENT_DATA + TCG_SPEC_ID_ALGORITHMS;
        if (prefix.size() < pairs_at)
            return;
        count = le32(prefix, TCG_PCR_EVENT_DATA + TCG_SPEC_ID_NUMBER_OF_ALGORITHMS);
        for (size_t at = pairs_at; pairs.size() < count && at + 4 <= prefix.size(); at += 4) {
            auto id = static_cast<uint16_t>(prefix[at] | prefix[at + 1] << 8);
            auto size = static_cast<uint16_t>(prefix[at + 2] | prefix[at + 3] << 8);
            pairs.push_back({id, size});
            first_sizes.emplace(id, size);
        }
    }

    // The firmware writes each digest at the size it listed first for the algorithm.
    std::optional<uint16_t> digest_size(uint16_t algorithm) const
    {
        auto found = first_sizes.find(algorithm);
        if (found == first_sizes.end())
            return std::nullopt;
        return found->second;
    }

private:
    std::unordered_map<uint16_t, uint16_t> first_sizes;  // a list may be long: keep the lookup flat
};

// One crypto-agile entry as its description and the first event's list make it. An entry with
// an algorithm the list does not name ends at that identifier: nothing would read further.
bytes agile_entry(input_reader &in, const algorithm_list &list)
{
    bytes out;
    put(out, 9, 4);
    put(out, in.read(4), 4);
    auto shape = static_cast<unsigned>(in.read(1));
    uint32_t digest_count = shape == 0 ? list.count : shape - 1;
    put(out, digest_count, 4);
    for (uint32_t i = 0; i < digest_count && out.size() < most_entry_bytes; i++) {
        uint16_t algorithm = 0;
        if (shape == 0 && i < list.pairs.size()) {
            algorithm = list.pairs[i].first;
        } else if (shape != 0) {
            auto pick = static_cast<size_t>(in.read(1));
            algorithm = pick < list.pairs.size() ? list.pairs[pick].first : static_cast<uint16_t>(in.read(2));
        } else {
            break;  // counted, not listed: the entry cannot be sized past its digest count
        }
        std::optional<uint16_t> size = list.digest_size(algorithm);
        put(out, algorithm, 2);
        if (!size)
            return out;
        out.insert(out.end(), *size, 0xA5);
    }
    auto event_size = static_cast<uint32_t>(in.read(2));
    put(out, event_size, 4);
    out.insert(out.end(), event_size, 0xC3);
    return out;
}

bytes tcg12_entry(input_reader &in)
{
    bytes out;
    put(out, 9, 4);
    put(out, 13, 4);
    out.insert(out.end(), TCG_PCR_EVENT_DIGEST_SIZE, 0x11);
    auto event_size = static_cast<uint32_t>(in.read(2));
    put(out, event_size, 4);
    out.insert(out.end(), event_size, 0x22);
    return out;
}

// The first event, when no entry follows it, says truthfully how long it is.
void make_first_event_self_bounded(bytes &prefix)
{
    if (prefix.size() < TCG_PCR_EVENT_DATA)
        prefix.resize(TCG_PCR_EVENT_DATA, 0);
    auto data_size = static_cast<uint32_t>(prefix.size() - TCG_PCR_EVENT_DATA);
    std::memcpy(prefix.data() + TCG_PCR_EVENT_SIZE, &data_size, 4);
}

struct firmware_setup {
    firmware_kind firmware;
    sim::event_log log;
    uint64_t number_of_events;
    bytes final_entries;  // the ones laid out, without the unsizable one behind them
};

firmware_setup shape_input(const uint8_t *data, size_t size)
{
    input_reader in(data, size);
    auto setup = static_cast<unsigned>(in.read(1));
    firmware_setup f{};
    f.firmware = static_cast<firmware_kind>((setup & 3) % 3);
    auto last = static_cast<last_entry_kind>(((setup >> 2) & 3) > 2 ? 2 : (setup >> 2) & 3);
    bytes prefix = in.take(in.read(4));
    if (last != last_entry_kind::behind_prefix)
        make_first_event_self_bounded(prefix);
    f.number_of_events = in.read(8);
    auto final_count = static_cast<unsigned>(in.read(1) % 5);

    algorithm_list list(prefix);
    f.log.bytes = prefix;
    if (last == last_entry_kind::first_event)
        f.log.last_entry = 0;
    if (last == last_entry_kind::behind_prefix) {
        f.log.last_entry = prefix.size();
        bytes entry = f.firmware == firmware_kind::tpm_tcg12 ? tcg12_entry(in) : agile_entry(in, list);
        f.log.bytes.insert(f.log.bytes.end(), entry.begin(), entry.end());
    }
    for (unsigned i = 0; i < final_count; i++) {
        bytes entry = agile_entry(in, list);
        f.final_entries.insert(f.final_entries.end(), entry.begin(), entry.end());
    }
    return f;
}

// A crypto-agile entry of no digests: no first event that passes lists none, so it cannot be sized.
bytes unsizable_entry()
{
    bytes out;
    put(out, 9, 4);
    put(out, 13, 4);
    put(out, 0, 4);
    return out;
}

// The final-events table: Version 1, NumberOfEvents, the entries laid out and the unsizable one,
// in a buffer of exactly that size.
bytes final_events(const firmware_setup &f)
{
    bytes table;
    put(table, 1, 8);
    put(table, f.number_of_events, 8);
    table.insert(table.end(), f.final_entries.begin(), f.final_entries.end());
    bytes end = unsizable_entry();
    table.insert(table.end(), end.begin(), end.end());
    table.shrink_to_fit();
    return table;
}

void install(sim::sim_firmware &fw, const firmware_setup &f, bytes &final_events_table)
{
    sim::measurement_protocol protocol =
        f.firmware == firmware_kind::cc_agile ? sim::measurement_protocol::cc : sim::measurement_protocol::tpm;
    fw.install_measurement_protocol(protocol);
    uint32_t format = f.firmware == firmware_kind::tpm_tcg12 ? EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2
                                                             : EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
    fw.set_event_log(protocol, format, f.log);
    const EFI_GUID &guid = protocol == sim::measurement_protocol::tpm ? EFI_TCG2_FINAL_EVENTS_TABLE_GUID
                                                                       : EFI_CC_FINAL_EVENTS_TABLE_GUID;
    fw.install_config_table(guid, final_events_table.data());
}

// The table holds a prefix of the firmware's log, never more; the final-events bytes it counts
// are among those laid out; and nothing but the table is left in pool.
void check_table(const sim::sim_firmware &fw, const firmware_setup &f)
{
    auto *table = static_cast<const uint8_t *>(fw.config_table(QUARN_EFI_TPM_LOG_TABLE_GUID));
    check(table != nullptr);
    tpm_log_table head;
    std::memcpy(&head, table, sizeof head);
    check(head.log_size <= f.log.bytes.size());
    check(std::memcmp(table + sizeof head, f.log.bytes.data(), head.log_size) == 0);
    const uint8_t *tail = table + sizeof head + head.log_size;
    check(tail[0] == 0 && tail[1] == 0 && tail[2] == 0);
    bool tcg12 = f.firmware == firmware_kind::tpm_tcg12;
    check(head.log_format == (tcg12 ? EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 : EFI_TCG2_EVENT_LOG_FORMAT_TCG_2));
    check(head.final_preboot_size <= (tcg12 ? 0 : f.final_entries.size()));

    std::vector<sim::pool_allocation> pool = fw.allocated_pool();
    check(pool.size() == 1 && pool[0].buffer == table && pool[0].size == head.log_size + TPM_LOG_TABLE_OVERHEAD);
    check(fw.bad_frees() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    firmware_setup f = shape_input(data, size);
    bytes final_events_table = final_events(f);
    sim::sim_firmware fw;
    install(fw, f, final_events_table);
    publish_tpm_event_log();
    check_table(fw, f);
    return 0;
}
