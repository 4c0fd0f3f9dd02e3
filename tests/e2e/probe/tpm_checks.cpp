// The TPM event-log table the boot image installs: its header, and for a crypto-agile log the
// TCG Spec ID event at its start and every tagged event in it, with its SHA-256 digest, so that a test
// can compare the digest with what it knows was measured. All fields are read byte by byte: the
// log packs them without alignment.
#include "checks.h"
#include "firmware_tables.h"
#include "report.h"

namespace {

constexpr uint32_t TABLE_HEADER_SIZE = 9;  // log_size, final_preboot_size, log_format
constexpr uint32_t TABLE_PADDING = 3;
constexpr uint32_t FORMAT_CRYPTO_AGILE = 2;

// The TCG Spec ID event, in the TCG 1.2 entry layout.
constexpr uint32_t SPEC_ID_EVENT_SIZE = 28;
constexpr uint32_t SPEC_ID_SIGNATURE = 32;
constexpr uint32_t SPEC_ID_ALGORITHM_COUNT = 56;
constexpr uint32_t SPEC_ID_ALGORITHMS = 60;
constexpr uint32_t EV_NO_ACTION = 3;
constexpr char SPEC_ID_SIGNATURE_TEXT[16] = {'S', 'p', 'e', 'c', ' ', 'I', 'D', ' ', 'E', 'v', 'e', 'n', 't', '0', '3', '\0'};

// A crypto-agile entry: PCR, type, digest count, then the digests.
constexpr uint32_t ENTRY_DIGESTS = 12;
constexpr uint32_t EV_EVENT_TAG = 6;
constexpr uint16_t ALG_SHA256 = 0x000B;
constexpr uint32_t SHA256_SIZE = 32;
constexpr uint32_t TAGGED_EVENT_HEADER = 8;  // taggedEventID, taggedEventDataSize

// More than any log of a boot holds; bounds the lists below.
constexpr uint32_t MAX_ALGORITHMS = 8;

struct algorithm {
    uint16_t id;
    uint16_t digest_size;
};

struct spec_id {
    uint32_t count;
    algorithm algorithms[MAX_ALGORITHMS];
    uint32_t size;  // of the whole TCG Spec ID entry
};

// The TCG Spec ID event at the log's start; false (reported) when it is not a valid one.
bool read_spec_id(uint64_t log, uint32_t log_size, spec_id &id)
{
    if (log_size < SPEC_ID_ALGORITHMS) {
        finding("tpm-log-header", false, "log of %u bytes cannot hold it", log_size);
        return false;
    }
    bool zero_digest = true;
    for (uint32_t i = 8; i < 28; ++i)
        zero_digest = zero_digest && byte_at(log + i) == 0;
    bool signature = true;
    for (uint32_t i = 0; i < sizeof(SPEC_ID_SIGNATURE_TEXT); ++i)
        signature = signature && byte_at(log + SPEC_ID_SIGNATURE + i) == static_cast<uint8_t>(SPEC_ID_SIGNATURE_TEXT[i]);
    id.count = le32(log + SPEC_ID_ALGORITHM_COUNT);
    id.size = 32 + le32(log + SPEC_ID_EVENT_SIZE);
    const bool good = le32(log) == 0 && le32(log + 4) == EV_NO_ACTION && zero_digest && signature && id.count > 0 &&
                      id.count <= MAX_ALGORITHMS && SPEC_ID_ALGORITHMS + 4 * id.count <= id.size && id.size <= log_size;
    if (!good) {
        finding("tpm-log-header", false, "pcr %u type %u signature %s %u algorithms, entry of %u bytes", le32(log),
                le32(log + 4), signature ? "ok" : "wrong", id.count, id.size);
        return false;
    }
    for (uint32_t i = 0; i < id.count; ++i) {
        id.algorithms[i].id = static_cast<uint16_t>(le16(log + SPEC_ID_ALGORITHMS + 4 * i));
        id.algorithms[i].digest_size = static_cast<uint16_t>(le16(log + SPEC_ID_ALGORITHMS + 4 * i + 2));
    }
    finding("tpm-log-header", true, "%u algorithms, entry of %u bytes", id.count, id.size);
    return true;
}

// The digest size of an algorithm the TCG Spec ID event lists, or -1.
int32_t digest_size(const spec_id &id, uint32_t algorithm_id)
{
    for (uint32_t i = 0; i < id.count; ++i)
        if (id.algorithms[i].id == algorithm_id)
            return id.algorithms[i].digest_size;
    return -1;
}

// One tagged event: its PCR, tag, data and SHA-256 digest (address 0: none in the entry).
void report_tagged_event(uint32_t pcr, uint64_t data, uint32_t data_size, uint64_t sha256)
{
    begin_line("tpm-tagged-event", nullptr);
    if (data_size < TAGGED_EVENT_HEADER) {
        print("pcr %u malformed: %u bytes of event data", pcr, data_size);
        end_line();
        return;
    }
    uint32_t tagged_size = le32(data + 4);
    if (tagged_size > data_size - TAGGED_EVENT_HEADER)
        tagged_size = data_size - TAGGED_EVENT_HEADER;
    print("pcr %u tag 0x%x data \"", pcr, le32(data));
    print_escaped(reinterpret_cast<const uint8_t *>(data + TAGGED_EVENT_HEADER), tagged_size);
    print("\" sha256 ");
    if (sha256)
        print_hex_bytes(reinterpret_cast<const uint8_t *>(sha256), SHA256_SIZE);
    else
        print("none");
    end_line();
}

// Walks the entries behind the TCG Spec ID event up to the end of the copied log, reporting each
// tagged event; the walk must end exactly at the log's end.
void walk_crypto_agile_log(uint64_t log, uint32_t log_size, const spec_id &id)
{
    uint32_t offset = id.size;
    uint32_t events = 0;
    while (offset < log_size) {
        const uint64_t entry = log + offset;
        if (log_size - offset < ENTRY_DIGESTS) {
            finding("tpm-log-walk", false, "entry %u at offset %u is cut off", events, offset);
            return;
        }
        const uint32_t pcr = le32(entry);
        const uint32_t type = le32(entry + 4);
        const uint32_t count = le32(entry + 8);
        uint64_t cursor = entry + ENTRY_DIGESTS;
        uint64_t sha256 = 0;
        for (uint32_t i = 0; i < count && i < MAX_ALGORITHMS; ++i) {
            const uint32_t algorithm_id = le16(cursor);
            const int32_t size = digest_size(id, algorithm_id);
            if (size < 0) {
                finding("tpm-log-walk", false, "entry %u: algorithm 0x%x not listed", events, algorithm_id);
                return;
            }
            if (algorithm_id == ALG_SHA256 && static_cast<uint32_t>(size) == SHA256_SIZE)
                sha256 = cursor + 2;
            cursor += 2 + static_cast<uint32_t>(size);
        }
        if (count != id.count || cursor + 4 > log + log_size) {
            finding("tpm-log-walk", false, "entry %u at offset %u: %u digests", events, offset, count);
            return;
        }
        const uint32_t event_size = le32(cursor);
        const uint64_t data = cursor + 4;
        if (event_size > log + log_size - data) {
            finding("tpm-log-walk", false, "entry %u at offset %u runs past the log", events, offset);
            return;
        }
        if (type == EV_EVENT_TAG)
            report_tagged_event(pcr, data, event_size, sha256);
        offset = static_cast<uint32_t>(data + event_size - log);
        ++events;
    }
    finding("tpm-log-walk", true, "%u events behind the TCG Spec ID event", events);
}

}  // namespace

void check_tpm_log_table(uint64_t system_table)
{
    const uint64_t table = find_config_table(system_table, TPM_LOG_TABLE_GUID);
    if (!table) {
        observation("tpm-log-table", "absent");
        return;
    }
    const uint32_t log_size = le32(table);
    const uint32_t format = byte_at(table + 8);
    observation("tpm-log-table", "present log_size %u final_preboot_size %u log_format %u", log_size,
                le32(table + 4), format);
    const uint64_t log = table + TABLE_HEADER_SIZE;
    bool zero_tail = true;
    for (uint32_t i = 0; i < TABLE_PADDING; ++i)
        zero_tail = zero_tail && byte_at(log + log_size + i) == 0;
    finding("tpm-log-padding", zero_tail, zero_tail ? "3 zero bytes behind the log" : "not zero");
    if (format != FORMAT_CRYPTO_AGILE)
        return;
    spec_id id{};
    if (read_spec_id(log, log_size, id))
        walk_crypto_agile_log(log, log_size, id);
}
