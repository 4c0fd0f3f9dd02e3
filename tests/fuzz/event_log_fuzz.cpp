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
//   u8   setup: bits 0-1 the firmware (0 or 3: TPM protocol, crypto-agile log; 1: TPM protocol
//        with only a TCG 1.2 log; 2: confidential-computing protocol), bits 2-3 the last entry
//        (0: none; 1: the first event; 2 or 3: an entry behind the prefix)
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
#include <vector>

#include "features/event_log_copy.h"
#include "firmware/kernel_tables.h"
#include "tests/fuzz/input_reader.h"
#include "tests/sim/sim_firmware.h"
#include "uefi/tcg.h"

namespace {

using bytes = std::vector<uint8_t>;
using fuzz::input_reader;

enum class firmware_kind { tpm_agile, tpm_tcg12, cc_agile };
enum class last_entry_kind { none, first_event, behind_prefix };

// Far above the bytes any entry that can be sized spans (a TCG Spec ID event lists at most 16
// algorithms, each digest at most 64 KiB), while no input makes the laid-out memory grow without
// end.
constexpr size_t most_entry_bytes = 2u << 20;

void check(bool condition)
{
    if (!condition)
        abort();
}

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
// A list may be long: the lookup is a table by identifier, shared between inputs and cleared of
// this list's identifiers when the list goes.
class algorithm_list {
public:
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
            if (first_sizes()[id] < 0)
                first_sizes()[id] = size;
        }
    }

    ~algorithm_list()
    {
        for (auto [id, size] : pairs)
            first_sizes()[id] = -1;
    }

    algorithm_list(const algorithm_list &) = delete;
    algorithm_list &operator=(const algorithm_list &) = delete;

    // The firmware writes each digest at the size it listed first for the algorithm.
    std::optional<uint16_t> digest_size(uint16_t algorithm) const
    {
        int32_t size = first_sizes()[algorithm];
        if (size < 0)
            return std::nullopt;
        return static_cast<uint16_t>(size);
    }

private:
    static std::vector<int32_t> &first_sizes()
    {
        static std::vector<int32_t> *table = new std::vector<int32_t>(UINT16_MAX + 1, -1);
        return *table;
    }
};

// One crypto-agile entry as its description and the first event's list make it. An entry
// whose digest count is not the list's, or with an algorithm the list does not name, ends there
// (at its digest count, at that identifier): nothing may be read further.
void append_agile_entry(bytes &out, input_reader &in, const algorithm_list &list)
{
    size_t start = out.size();
    put(out, 9, 4);
    put(out, in.read(4), 4);
    auto shape = static_cast<unsigned>(in.read(1));
    uint32_t digest_count = shape == 0 ? list.count : shape - 1;
    put(out, digest_count, 4);
    if (digest_count != list.count)
        return;
    for (uint32_t i = 0; i < digest_count && out.size() - start < most_entry_bytes; i++) {
        uint16_t algorithm = 0;
        if (shape == 0 && i < list.pairs.size()) {
            algorithm = list.pairs[i].first;
        } else if (shape != 0) {
            auto pick = static_cast<size_t>(in.read(1));
            algorithm = pick < list.pairs.size() ? list.pairs[pick].first : static_cast<uint16_t>(in.read(2));
        } else {
            break;  // the first event counts more algorithms than it holds: it is not valid
        }
        std::optional<uint16_t> size = list.digest_size(algorithm);
        put(out, algorithm, 2);
        if (!size)
            return;
        out.resize(out.size() + *size, 0xA5);
    }
    auto event_size = static_cast<uint32_t>(in.read(2));
    put(out, event_size, 4);
    out.insert(out.end(), event_size, 0xC3);
}

void append_tcg12_entry(bytes &out, input_reader &in)
{
    put(out, 9, 4);
    put(out, 13, 4);
    out.insert(out.end(), TCG_PCR_EVENT_DIGEST_SIZE, 0x11);
    auto event_size = static_cast<uint32_t>(in.read(2));
    put(out, event_size, 4);
    out.insert(out.end(), event_size, 0x22);
}

// The first event, when no entry follows it, says truthfully how long it is.
void make_first_event_self_bounded(bytes &prefix)
{
    if (prefix.size() < TCG_PCR_EVENT_DATA)
        prefix.resize(TCG_PCR_EVENT_DATA, 0);
    auto data_size = static_cast<uint32_t>(prefix.size() - TCG_PCR_EVENT_DATA);
    std::memcpy(prefix.data() + TCG_PCR_EVENT_SIZE, &data_size, 4);
}

// A crypto-agile entry of no digests: no first event that passes lists none, so it cannot be sized.
void append_unsizable_entry(bytes &out)
{
    put(out, 9, 4);
    put(out, 13, 4);
    put(out, 0, 4);
}

struct firmware_setup {
    firmware_kind firmware;
    sim::event_log log;
    // Version 1, NumberOfEvents, the entries laid out, then one that cannot be sized.
    bytes final_events_table;
    size_t final_entries_size;  // the bytes of the entries laid out
};

firmware_setup shape_input(const uint8_t *data, size_t size)
{
    input_reader in(data, size);
    auto setup = static_cast<unsigned>(in.read(1));
    firmware_setup f{};
    f.firmware = static_cast<firmware_kind>((setup & 3) == 3 ? 0 : setup & 3);
    auto last = static_cast<last_entry_kind>(((setup >> 2) & 3) > 2 ? 2 : (setup >> 2) & 3);
    f.log.bytes = in.take(in.read(4));
    if (last != last_entry_kind::behind_prefix)
        make_first_event_self_bounded(f.log.bytes);
    put(f.final_events_table, 1, 8);
    put(f.final_events_table, in.read(8), 8);
    auto final_count = static_cast<unsigned>(in.read(1) % 5);

    algorithm_list list(f.log.bytes);
    if (last == last_entry_kind::first_event)
        f.log.last_entry = 0;
    if (last == last_entry_kind::behind_prefix) {
        f.log.last_entry = f.log.bytes.size();
        if (f.firmware == firmware_kind::tpm_tcg12)
            append_tcg12_entry(f.log.bytes, in);
        else
            append_agile_entry(f.log.bytes, in, list);
    }
    for (unsigned i = 0; i < final_count; i++)
        append_agile_entry(f.final_events_table, in, list);
    f.final_entries_size = f.final_events_table.size() - sizeof(EFI_TCG2_FINAL_EVENTS_TABLE);
    append_unsizable_entry(f.final_events_table);
    f.final_events_table.shrink_to_fit();  // exactly sized, so that a read past it is caught
    return f;
}

// One simulated firmware for every input, as building one costs more than the run itself. Both
// measurement protocols are installed once (for their services) and then offered one at a time.
class firmware {
public:
    firmware()
    {
        fw_.log_calls(false);  // millions of runs: keep the call log from growing
        for (sim::measurement_protocol which : {sim::measurement_protocol::tpm, sim::measurement_protocol::cc}) {
            fw_.install_measurement_protocol(which);
            check(fw_.table()->BootServices->LocateProtocol(&protocol_guid(which), nullptr, &interfaces_[index(which)]) ==
                  EFI_SUCCESS);
            fw_.uninstall_protocol(protocol_guid(which));
        }
        handle_ = fw_.create_handle();
    }

    sim::sim_firmware &sim() { return fw_; }

    // Only the setup's protocol, its log in its format (every other log refused) and its
    // final-events table.
    void offer(firmware_setup &f)
    {
        reset_product_globals();
        sim::measurement_protocol which = protocol(f);
        fw_.install_protocol(protocol_guid(which), interfaces_[index(which)], handle_);
        sim::event_log refused;
        refused.status = EFI_NOT_FOUND;
        fw_.set_event_log(sim::measurement_protocol::tpm, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, refused);
        fw_.set_event_log(sim::measurement_protocol::tpm, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, refused);
        fw_.set_event_log(sim::measurement_protocol::cc, EFI_CC_EVENT_LOG_FORMAT_TCG_2, refused);
        fw_.set_event_log(which, log_format(f), f.log);
        fw_.install_config_table(final_events_guid(which), f.final_events_table.data());
    }

    // Takes back the protocol, the final-events table and the table the product installed.
    void withdraw(const firmware_setup &f)
    {
        sim::measurement_protocol which = protocol(f);
        fw_.uninstall_protocol(protocol_guid(which), handle_);
        fw_.install_config_table(final_events_guid(which), nullptr);
        if (void *table = fw_.config_table(QUARN_EFI_TPM_LOG_TABLE_GUID)) {
            fw_.install_config_table(QUARN_EFI_TPM_LOG_TABLE_GUID, nullptr);
            check(fw_.table()->BootServices->FreePool(table) == EFI_SUCCESS);
        }
    }

private:
    static size_t index(sim::measurement_protocol which) { return which == sim::measurement_protocol::tpm ? 0 : 1; }

    static const EFI_GUID &protocol_guid(sim::measurement_protocol which)
    {
        return which == sim::measurement_protocol::tpm ? EFI_TCG2_PROTOCOL::guid : EFI_CC_MEASUREMENT_PROTOCOL::guid;
    }

    static const EFI_GUID &final_events_guid(sim::measurement_protocol which)
    {
        return which == sim::measurement_protocol::tpm ? EFI_TCG2_FINAL_EVENTS_TABLE_GUID
                                                       : EFI_CC_FINAL_EVENTS_TABLE_GUID;
    }

    static sim::measurement_protocol protocol(const firmware_setup &f)
    {
        return f.firmware == firmware_kind::cc_agile ? sim::measurement_protocol::cc : sim::measurement_protocol::tpm;
    }

    static uint32_t log_format(const firmware_setup &f)
    {
        return f.firmware == firmware_kind::tpm_tcg12 ? EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2
                                                      : EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
    }

    sim::sim_firmware fw_;
    void *interfaces_[2] = {};
    EFI_HANDLE handle_ = nullptr;
};

firmware &simulated_firmware()
{
    static firmware *created = new firmware;
    return *created;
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
    check(head.final_preboot_size <= (tcg12 ? 0 : f.final_entries_size));

    std::vector<sim::pool_allocation> pool = fw.allocated_pool();
    check(pool.size() == 1 && pool[0].buffer == table && pool[0].size == head.log_size + TPM_LOG_TABLE_OVERHEAD);
    check(fw.bad_frees() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    firmware_setup f = shape_input(data, size);
    firmware &fw = simulated_firmware();
    fw.offer(f);
    publish_tpm_event_log();
    check_table(fw.sim(), f);
    fw.withdraw(f);
    return 0;
}
