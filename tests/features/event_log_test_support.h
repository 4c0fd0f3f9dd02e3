// Builders of TPM event logs for the tests: little-endian fields, the TCG Spec ID event and
// crypto-agile entries, and a log made of them as the simulated firmware hands it out.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "features/crypto_agile_event.h"
#include "tests/sim/sim_firmware.h"

namespace event_log_test {

using bytes = std::vector<uint8_t>;

constexpr uint16_t SHA1 = 0x0004;
constexpr uint16_t SHA256 = 0x000B;

inline void put16(bytes &out, uint16_t value)
{
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

inline void put32(bytes &out, uint32_t value)
{
    for (int i = 0; i < 4; i++)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

inline void put32_at(bytes &out, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; i++)
        out.at(at + static_cast<size_t>(i)) = static_cast<uint8_t>(value >> (8 * i));
}

inline void append(bytes &out, const bytes &more) { out.insert(out.end(), more.begin(), more.end()); }

// The first entry of a crypto-agile log, every field it is judged by adjustable.
struct spec_id_fields {
    uint32_t pcr_index = 0;
    uint32_t event_type = 3;
    uint8_t digest_byte = 0;  // written at the digest's last byte
    std::string signature = std::string(TCG_SPEC_ID_EVENT03_SIGNATURE, TCG_SPEC_ID_SIGNATURE_SIZE - 1);
    std::vector<std::pair<uint16_t, uint16_t>> algorithms = {{SHA1, 20}, {SHA256, 32}};
    uint32_t counted_not_listed = 0;  // added to numberOfAlgorithms beyond the pairs written
};

inline bytes spec_id_event(const spec_id_fields &f = {})
{
    bytes data(16, 0);
    std::memcpy(data.data(), f.signature.data(), std::min<size_t>(f.signature.size(), 16));
    put32(data, 0);  // platform class
    data.insert(data.end(), {0, 2, 0, 2});  // version minor, major, errata, uintn size
    put32(data, static_cast<uint32_t>(f.algorithms.size()) + f.counted_not_listed);
    for (auto [id, size] : f.algorithms) {
        put16(data, id);
        put16(data, size);
    }
    data.push_back(0);  // vendor info size

    bytes out;
    put32(out, f.pcr_index);
    put32(out, f.event_type);
    bytes digest(20, 0);
    digest[19] = f.digest_byte;
    append(out, digest);
    put32(out, static_cast<uint32_t>(data.size()));
    append(out, data);
    return out;
}

// A crypto-agile entry with digests of the given algorithms and lengths.
inline bytes agile_entry(uint32_t event_type, const std::vector<std::pair<uint16_t, size_t>> &digests,
                         uint32_t data_size)
{
    bytes out;
    put32(out, 9);
    put32(out, event_type);
    put32(out, static_cast<uint32_t>(digests.size()));
    for (auto [id, size] : digests) {
        put16(out, id);
        out.insert(out.end(), size, 0x5A);
    }
    put32(out, data_size);
    out.insert(out.end(), data_size, 0xC3);
    return out;
}

inline bytes both_digests_entry(uint32_t data_size) { return agile_entry(13, {{SHA1, 20}, {SHA256, 32}}, data_size); }

// A crypto-agile log: the TCG Spec ID event and the entries, the last entry where it begins, and
// free space behind it that must not be copied.
inline sim::event_log agile_log(const bytes &first, const std::vector<bytes> &entries)
{
    sim::event_log log;
    log.bytes = first;
    for (const bytes &entry : entries) {
        log.last_entry = log.bytes.size();
        append(log.bytes, entry);
    }
    log.bytes.insert(log.bytes.end(), 64, 0xFF);
    return log;
}

}  // namespace event_log_test
