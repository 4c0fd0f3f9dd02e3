// The byte size of a crypto-agile event-log entry, judged against the log's TCG Spec ID event.
#include "features/crypto_agile_event.h"

#include "firmware/little_endian.h"
#include "firmware/string_routines.h"
#include "uefi/tcg.h"

namespace {

// Real TPMs have a handful of PCR banks. A longer list marks a corrupt log, and would make the
// sizing of every entry walk it once per digest.
constexpr uint64_t MOST_SPEC_ID_ALGORITHMS = 16;

// The bytes the TCG Spec ID event, header and data, may occupy: up to where the entries after it
// begin. As the log's only entry it is bounded by nothing but its own EventSize, as any last
// entry is.
uint64_t spec_id_event_room(const uint8_t *spec_id_event, const uint8_t *last_entry)
{
    if (!last_entry || last_entry == spec_id_event)
        return UINT64_MAX;
    auto start = reinterpret_cast<uintptr_t>(spec_id_event);
    auto end = reinterpret_cast<uintptr_t>(last_entry);
    return end > start ? end - start : 0;
}

// The TCG Spec ID event is a TCG 1.2 entry of EV_NO_ACTION in PCR 0 with an all-zero digest.
bool valid_spec_id_header(const uint8_t *spec_id_event)
{
    if (read_le32(spec_id_event + TCG_PCR_EVENT_PCR_INDEX) != 0 ||
        read_le32(spec_id_event + TCG_PCR_EVENT_TYPE) != EV_NO_ACTION)
        return false;
    for (uint64_t i = 0; i < TCG_PCR_EVENT_DIGEST_SIZE; i++)
        if (spec_id_event[TCG_PCR_EVENT_DIGEST + i] != 0)
            return false;
    return true;
}

// Its data opens with the signature and lists at least one digest algorithm. The event must lie
// inside the log, and the list inside the event's own data (its EventSize), before either is read.
bool valid_spec_id_event(const uint8_t *spec_id_event, const uint8_t *last_entry)
{
    uint64_t room = spec_id_event_room(spec_id_event, last_entry);
    if (room < TCG_PCR_EVENT_DATA || !valid_spec_id_header(spec_id_event))
        return false;
    uint64_t data_size = read_le32(spec_id_event + TCG_PCR_EVENT_SIZE);
    if (data_size > room - TCG_PCR_EVENT_DATA || data_size < TCG_SPEC_ID_ALGORITHMS)
        return false;
    const uint8_t *data = spec_id_event + TCG_PCR_EVENT_DATA;
    if (runtime::memcmp(data + TCG_SPEC_ID_SIGNATURE, TCG_SPEC_ID_EVENT03_SIGNATURE, TCG_SPEC_ID_SIGNATURE_SIZE) != 0)
        return false;
    uint64_t count = read_le32(data + TCG_SPEC_ID_NUMBER_OF_ALGORITHMS);
    return count != 0 && count <= MOST_SPEC_ID_ALGORITHMS && TCG_SPEC_ID_ALGORITHMS + 4 * count <= data_size;
}

// The digest size the TCG Spec ID event lists for the algorithm (its first match), or -1.
int32_t listed_digest_size(const uint8_t *spec_id_event, uint16_t algorithm)
{
    const uint8_t *data = spec_id_event + TCG_PCR_EVENT_DATA;
    uint32_t count = read_le32(data + TCG_SPEC_ID_NUMBER_OF_ALGORITHMS);
    const uint8_t *pair = data + TCG_SPEC_ID_ALGORITHMS;
    for (uint32_t i = 0; i < count; i++, pair += 4)
        if (read_le16(pair) == algorithm)
            return read_le16(pair + 2);
    return -1;
}

}  // namespace

uint32_t crypto_agile_event_size(const uint8_t *entry, const uint8_t *spec_id_event, const uint8_t *last_entry)
{
    if (!valid_spec_id_event(spec_id_event, last_entry))
        return 0;
    uint32_t digest_count = read_le32(entry + TCG_PCR_EVENT2_DIGEST_COUNT);
    if (digest_count != read_le32(spec_id_event + TCG_PCR_EVENT_DATA + TCG_SPEC_ID_NUMBER_OF_ALGORITHMS))
        return 0;

    // Step over every digest to reach EventSize.
    uint64_t offset = TCG_PCR_EVENT2_DIGESTS;
    for (uint32_t i = 0; i < digest_count; i++) {
        int32_t digest_size = listed_digest_size(spec_id_event, read_le16(entry + offset));
        if (digest_size < 0)
            return 0;
        offset += 2 + static_cast<uint32_t>(digest_size);
    }

    uint32_t event_size = read_le32(entry + offset);
    if (read_le32(entry + TCG_PCR_EVENT2_TYPE) == 0 && event_size == 0)
        return 0;
    // A size past 32 bits would wrap to a wrong, smaller one: such an entry cannot be sized.
    uint64_t size = offset + 4 + event_size;
    return size > UINT32_MAX ? 0 : static_cast<uint32_t>(size);
}
