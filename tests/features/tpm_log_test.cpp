// Measurement of tagged events into PCR 9 and the copy of the firmware's TPM event log.
#include "features/tpm_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "features/crypto_agile_event.h"
#include "features/event_log_copy.h"
#include "firmware/kernel_tables.h"
#include "tests/features/event_log_test_support.h"
#include "tests/sim/sim_firmware.h"

namespace {

using namespace event_log_test;
using sim::event_log;
using sim::measurement_protocol;
using sim::service;
using sim::sim_firmware;

// The event the firmware must receive, written out field by field.
bytes expected_event(uint32_t register_index, uint32_t tag, const std::string &text)
{
    bytes out;
    // The length counts the closing NUL: "Quarn initrd" has 12 characters, so 13 is stored.
    auto length = static_cast<uint32_t>(text.size() + 1);
    // The fixed part is 26 bytes: 4 for this size, the 14-byte header, 4 for the tag and 4 for the
    // length. With 13 bytes of text the event is 39 bytes long.
    put32(out, 26 + length);
    // The header size covers itself, the version, the register index and the event type: 4 + 2 + 4
    // + 4.
    put32(out, 14);
    put16(out, 1);
    put32(out, register_index);
    put32(out, 6);
    put32(out, tag);
    put32(out, length);
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
    return out;
}

// The signature of the older (Event02) log format's first event.
std::string event02_signature()
{
    // Leaving off the constant's last byte, the terminator, makes back() the final digit of the
    // signature, which is then the only character that differs from a valid one.
    std::string signature(TCG_SPEC_ID_EVENT03_SIGNATURE, TCG_SPEC_ID_SIGNATURE_SIZE - 1);
    signature.back() = '2';
    return signature;
}

// Builds an entry with a fixed 32-byte header: register, type, 20-byte digest and data size, 4 + 4
// + 20 + 4. An entry with 5 bytes of data is thus 37 bytes long, and its data size sits at offset
// 28. Digest and data have different fill bytes, so a shifted copy would not compare equal.
bytes tcg12_entry(uint32_t data_size)
{
    bytes out;
    put32(out, 0);
    put32(out, 8);
    out.insert(out.end(), 20, 0x11);
    put32(out, data_size);
    out.insert(out.end(), data_size, 0x22);
    return out;
}

// The installed table, split into its fields, with the pool allocation that holds it.
struct published_table {
    uint32_t log_size;
    uint32_t final_preboot_size;
    uint8_t log_format;
    bytes log;
    // The three bytes behind the log. Together with the 9 bytes in front of it they make up the 12
    // bytes that the buffer holds beyond the log.
    bytes tail;
    // Stays 0 when no live pool allocation begins at the table's address.
    uint64_t buffer_size;
    EFI_MEMORY_TYPE type;
};

// Looks the table up by its GUID and splits it by byte offsets: log size at 0, preboot size at 4,
// format at 8 and the log from 9. The fields are packed, so the log starts directly behind the
// one-byte format. A missing table fails the test through EXPECT, since gtest's ASSERT macros
// cannot be used in a function that returns a value, and the zeroed result goes back to the
// caller.
published_table read_table(const sim_firmware &fw)
{
    auto *table = static_cast<const uint8_t *>(fw.config_table(QUARN_EFI_TPM_LOG_TABLE_GUID));
    EXPECT_NE(table, nullptr);
    published_table t{};
    if (!table)
        return t;
    std::memcpy(&t.log_size, table, 4);
    std::memcpy(&t.final_preboot_size, table + 4, 4);
    t.log_format = table[8];
    // The log's length comes from the table itself, so a wrong log_size also shows up as wrong log
    // contents.
    t.log.assign(table + 9, table + 9 + t.log_size);
    t.tail.assign(table + 9 + t.log_size, table + 12 + t.log_size);
    // The allocation is matched by its start address, so the table must begin exactly where the
    // pool buffer does.
    for (const sim::pool_allocation &p : fw.allocated_pool())
        if (p.buffer == table)
            t.buffer_size = p.size, t.type = p.type;
    return t;
}

// ---- measure_event_data ---------------------------------------------------------------------

TEST(MeasureEventData, HandsTheTaggedEventToTheFirmwareByteForByte)
{
    struct row {
        const char *name;
        bool cc_too;  // the TPM protocol is preferred when both exist
        uint32_t event_index;
        bytes expected;
    } rows[] = {
        {"initial RAM disk", false, 0, expected_event(9, 0x8F3B22EC, "Quarn initrd")},
        {"load options", false, 1, expected_event(9, 0x8F3B22ED, "LOADED_IMAGE::LoadOptions")},
        {"both protocols: the TPM one", true, 1, expected_event(9, 0x8F3B22ED, "LOADED_IMAGE::LoadOptions")},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        sim_firmware fw;
        fw.install_measurement_protocol(measurement_protocol::tpm);
        if (r.cc_too)
            fw.install_measurement_protocol(measurement_protocol::cc);
        // The measured range is bytes 1 to 5 of the seven. It touches neither end of the array, so
        // an address or length that was rounded or replaced would be noticed.
        uint8_t data[7] = {1, 2, 3, 4, 5, 6, 7};
        auto address = reinterpret_cast<uint64_t>(data) + 1;
        std::vector<sim::pool_allocation> held_while_measuring;
        // The event buffer is already released when measure_event_data returns, so its size and
        // type are captured by a hook that runs right after AllocatePool.
        fw.after_call(service::AllocatePool, [&] { held_while_measuring = fw.allocated_pool(); });

        EXPECT_EQ(measure_event_data(address, 5, r.event_index), EFI_SUCCESS);
        ASSERT_EQ(held_while_measuring.size(), 1u);
        // The allocation must fit the event exactly, with no slack for a wrongly computed size to
        // hide in.
        EXPECT_EQ(held_while_measuring[0].size, r.expected.size());
        EXPECT_EQ(held_while_measuring[0].type, EfiLoaderData);
        ASSERT_EQ(fw.measurement_calls().size(), 1u);
        const sim::measurement_call &call = fw.measurement_calls()[0];
        EXPECT_EQ(call.protocol, measurement_protocol::tpm);
        EXPECT_EQ(call.flags, 0u);
        // The firmware gets the caller's own address, not that of a copy.
        EXPECT_EQ(call.data, address);
        EXPECT_EQ(call.data_length, 5u);
        EXPECT_EQ(call.event, r.expected);
        // Checks the expectation itself against fixed numbers: 26 + 13 for "Quarn initrd" and 26 +
        // 26 for "LOADED_IMAGE::LoadOptions", both counted with the NUL.
        EXPECT_EQ(r.expected.size(), r.event_index == 0 ? 39u : 52u);
        // The TPM protocol takes the PCR number as it is, so no mapping may be requested even when
        // the other protocol is installed too.
        EXPECT_TRUE(fw.mr_index_requests().empty());
        EXPECT_TRUE(fw.allocated_pool().empty());
        EXPECT_EQ(fw.console_text(), "");
    }
}

// Under confidential computing the register has to be asked for first: the one mapping request
// carries PCR 9, and the event that follows must carry the mapped register 4 in its place. Apart
// from that field the event equals the one built for the TPM protocol.
TEST(MeasureEventData, NamesTheRegisterPcr9MapsToUnderConfidentialComputing)
{
    sim_firmware fw;
    fw.install_measurement_protocol(measurement_protocol::cc);
    uint8_t data[3] = {};

    EXPECT_EQ(measure_event_data(reinterpret_cast<uint64_t>(data), sizeof data, 0), EFI_SUCCESS);
    EXPECT_EQ(fw.mr_index_requests(), std::vector<uint32_t>{9});
    ASSERT_EQ(fw.measurement_calls().size(), 1u);
    const sim::measurement_call &call = fw.measurement_calls()[0];
    EXPECT_EQ(call.protocol, measurement_protocol::cc);
    EXPECT_EQ(call.flags, 0u);
    EXPECT_EQ(call.data, reinterpret_cast<uint64_t>(data));
    EXPECT_EQ(call.data_length, sizeof data);
    EXPECT_EQ(call.event, expected_event(4, 0x8F3B22EC, "Quarn initrd"));
    EXPECT_TRUE(fw.allocated_pool().empty());
}

// The two counters in each row pin down the order of steps: mapping comes before allocation and
// allocation before measurement. A failed mapping gives 0 and 0, a failed allocation 1 and 0, a
// failed measurement 1 and 1. In each case the status comes back unchanged and no pool memory is
// left behind.
TEST(MeasureEventData, ReportsEachFailingStepAndReleasesTheEvent)
{
    struct row {
        const char *name;
        measurement_protocol protocol;
        bool installed;
        // service::count_ names no real service and means that nothing is made to fail.
        service failing;
        // The last row injects 1, a UEFI warning. It lacks the high bit that marks errors, so a
        // test for that bit alone would let it pass; the code under test has to compare with
        // EFI_SUCCESS.
        EFI_STATUS injected;
        EFI_STATUS expected;
        // Counts calls and not buffers, so an AllocatePool call that was refused still counts as
        // 1.
        unsigned pool_allocations;
        unsigned measurements;
    } rows[] = {
        {"no protocol: quiet, nothing allocated", measurement_protocol::tpm, false, service::count_, 0,
         EFI_UNSUPPORTED, 0, 0},
        {"MapPcrToMrIndex fails", measurement_protocol::cc, true, service::MapPcrToMrIndex, EFI_DEVICE_ERROR,
         EFI_DEVICE_ERROR, 0, 0},
        {"AllocatePool fails", measurement_protocol::tpm, true, service::AllocatePool, EFI_OUT_OF_RESOURCES,
         EFI_OUT_OF_RESOURCES, 1, 0},
        {"HashLogExtendEvent fails", measurement_protocol::tpm, true, service::HashLogExtendEvent, EFI_DEVICE_ERROR,
         EFI_DEVICE_ERROR, 1, 1},
        {"HashLogExtendEvent warns: still a failure", measurement_protocol::cc, true, service::HashLogExtendEvent,
         1, 1, 1, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        sim_firmware fw;
        if (r.installed)
            fw.install_measurement_protocol(r.protocol);
        if (r.failing != service::count_)
            fw.fail(r.failing, r.injected);
        uint8_t data[4] = {};

        EXPECT_EQ(measure_event_data(reinterpret_cast<uint64_t>(data), sizeof data, 1), r.expected);
        EXPECT_EQ(fw.calls(service::AllocatePool), r.pool_allocations);
        EXPECT_EQ(fw.measurement_calls().size(), r.measurements);
        EXPECT_TRUE(fw.allocated_pool().empty());
        EXPECT_EQ(fw.bad_frees(), 0u);
        char code[32];
        // The status is printed in lower-case hex without padding, so the warning row ends in 0x1
        // while an error shows all 16 digits.
        std::snprintf(code, sizeof code, "%llx", static_cast<unsigned long long>(r.expected));
        // A missing protocol is a normal condition and prints nothing; a failure after the
        // protocol was found gives one warning that names the event index, here 1.
        EXPECT_EQ(fw.console_text(), r.installed ? std::string("EFI stub: WARNING: Failed to measure data for event 1: 0x") +
                                                       code + "\r\n"
                                                 : std::string());
    }
}

// ---- crypto_agile_event_size ----------------------------------------------------------------

TEST(CryptoAgileEventSize, SizesEntriesOnlyAgainstAValidSpecIdEvent)
{
    // Each variant departs from the default TCG Spec ID event in one respect, so the result of its
    // row can be put down to that single field. The default lists SHA1 and SHA256, which
    // both_digests_entry matches.
    spec_id_fields other_pcr, other_type, digest_set, old_signature, no_algorithms, sha1_twice;
    other_pcr.pcr_index = 1;
    other_type.event_type = 4;
    digest_set.digest_byte = 1;
    old_signature.signature = event02_signature();
    no_algorithms.algorithms = {};
    sha1_twice.algorithms = {{SHA1, 20}, {SHA1, 32}};  // the first listing counts
    spec_id_fields list_past_data;
    // The count now says one algorithm more than the list holds. The row's entry carries three
    // digests to agree with that count, so comparing the two counts would not reject it; the list
    // running out of the event's data has to.
    list_past_data.counted_not_listed = 1;
    // n algorithms of 1-byte digests, and an entry with one digest of each: real TPMs have a
    // handful of banks, so a list of more than 16 marks a corrupt log.
    auto banks = [](uint16_t n) {
        spec_id_fields f;
        // The default algorithms have to go first, or they would add to the n wanted here.
        f.algorithms.clear();
        // Consecutive numbers from 0x40 keep the algorithms distinct and equal to those in
        // one_digest_each; sixteen of them run from 0x40 to 0x4F.
        for (uint16_t id = 0x40; id < 0x40 + n; id++)
            f.algorithms.push_back({id, 1});
        return f;
    };
    // Each digest takes 3 bytes, 2 for the algorithm and 1 for the digest, so sixteen of them with
    // 2 bytes of data make an entry of 12 + 48 + 4 + 2 = 66 bytes.
    auto one_digest_each = [](uint16_t n) {
        std::vector<std::pair<uint16_t, size_t>> digests;
        for (uint16_t id = 0x40; id < 0x40 + n; id++)
            digests.push_back({id, 1});
        return agile_entry(13, digests, 2);
    };
    // EventSize near the top of 32 bits: the entry's size would wrap to a small one.
    bytes huge_data = both_digests_entry(0);
    // EventSize follows the 12-byte header and both digests, at offset 68. The true size would be
    // 72 + 0xFFFFFFF0, which in 32 bits comes out as 56.
    put32_at(huge_data, 12 + 22 + 34, 0xFFFFFFF0);
    struct row {
        const char *name;
        spec_id_fields spec_id;
        bytes entry;
        // A result of 0 means that the entry cannot be sized. Otherwise the sum is the 12-byte
        // header, 2 + 20 bytes for SHA1, 2 + 32 for SHA256, 4 for EventSize and the data, so 10
        // bytes of data give 82.
        uint32_t expected;
        // Where the log's last entry begins, from the end of the TCG Spec ID event (which must not
        // run into it); none: the TCG Spec ID event is the only entry the log names.
        std::optional<long> last_entry_from_end = 0;
        size_t first_event_cut = SIZE_MAX;  // the TCG Spec ID event's bytes that are there
    } rows[] = {
        {"two digests and data", {}, both_digests_entry(10), 12 + 22 + 34 + 4 + 10},
        {"no data", {}, both_digests_entry(0), 12 + 22 + 34 + 4},
        {"EventType 0 with data", {}, agile_entry(0, {{SHA1, 20}, {SHA256, 32}}, 3), 12 + 22 + 34 + 4 + 3},
        {"EventType 0 and EventSize 0", {}, agile_entry(0, {{SHA1, 20}, {SHA256, 32}}, 0), 0},
        {"TCG Spec ID event in PCR 1", other_pcr, both_digests_entry(10), 0},
        {"TCG Spec ID event of another type", other_type, both_digests_entry(10), 0},
        {"TCG Spec ID digest not zero", digest_set, both_digests_entry(10), 0},
        {"older signature", old_signature, both_digests_entry(10), 0},
        {"no algorithms listed", no_algorithms, agile_entry(13, {}, 10), 0},
        {"fewer digests than algorithms", {}, agile_entry(13, {{SHA256, 32}}, 10), 0},
        {"an algorithm not listed", {}, agile_entry(13, {{SHA1, 20}, {0x000C, 48}}, 10), 0},
        {"algorithm listed twice", sha1_twice, agile_entry(13, {{SHA1, 20}, {SHA1, 20}}, 10), 12 + 22 + 22 + 4 + 10},
        {"algorithm count past the TCG Spec ID event's data", list_past_data,
         agile_entry(13, {{SHA1, 20}, {SHA256, 32}, {0x000C, 48}}, 10), 0},
        {"size past 32 bits", {}, huge_data, 0},
        {"sixteen algorithms", banks(16), one_digest_each(16), 12 + 16 * 3 + 4 + 2},
        {"seventeen algorithms", banks(17), one_digest_each(17), 0},
        {"TCG Spec ID event running into the last entry", {}, both_digests_entry(10), 0, -1},
        {"last entry inside the TCG Spec ID event's header", {}, both_digests_entry(10), 0, 0, 31},
        {"TCG Spec ID event the log's only entry", {}, both_digests_entry(10), 12 + 22 + 34 + 4 + 10, std::nullopt},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        bytes first = spec_id_event(r.spec_id);
        // The default of SIZE_MAX keeps the whole event. A cut of 31 leaves one byte less than the
        // 32-byte header, so not even the header may be read in full.
        first = bytes(first.begin(), first.begin() + static_cast<long>(std::min(first.size(), r.first_event_cut)));
        // The boundary is computed from the end of the possibly cut event: 0 puts the last entry
        // right behind it, -1 puts it one byte inside. The entry to be sized lives in a buffer of
        // its own, so this pointer serves purely as a limit. NULL stands for a log with no other
        // entry.
        const uint8_t *last_entry =
            r.last_entry_from_end ? first.data() + static_cast<long>(first.size()) + *r.last_entry_from_end : nullptr;
        EXPECT_EQ(crypto_agile_event_size(r.entry.data(), first.data(), last_entry), r.expected);
    }
}

// ---- publish_tpm_event_log ------------------------------------------------------------------

TEST(PublishTpmEventLog, CopiesTheCryptoAgileLogWithTheFinalEventsAlreadyPresent)
{
    // Each protocol has its own final-events table. The other protocol's table is installed as
    // well, with different contents, so that reading the wrong one changes the result.
    struct row {
        const char *name;
        measurement_protocol protocol;
        const EFI_GUID *own_final_events;
        const EFI_GUID *foreign_final_events;
    } rows[] = {
        {"TPM protocol", measurement_protocol::tpm, &EFI_TCG2_FINAL_EVENTS_TABLE_GUID,
         &EFI_CC_FINAL_EVENTS_TABLE_GUID},
        {"confidential-computing protocol", measurement_protocol::cc, &EFI_CC_FINAL_EVENTS_TABLE_GUID,
         &EFI_TCG2_FINAL_EVENTS_TABLE_GUID},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        sim_firmware fw;
        fw.install_measurement_protocol(r.protocol);
        bytes first = spec_id_event();
        event_log log = agile_log(first, {both_digests_entry(5), both_digests_entry(9)});
        fw.set_event_log(r.protocol, 2, log);
        // Two events logged before the copy; the third and the one behind it must not be walked.
        bytes finals = both_digests_entry(3);
        append(finals, both_digests_entry(4));
        // Taken before the third event is added: 75 + 76 = 151 bytes for events with 3 and 4 bytes
        // of data.
        uint32_t preboot = static_cast<uint32_t>(finals.size());
        append(finals, both_digests_entry(6));
        // Sixteen bytes precede the events. The event count sits at offset 8, low byte first, so
        // setting that one byte is enough for small counts.
        bytes own_table(16, 0), foreign_table(16, 0);
        own_table[8] = 2;
        append(own_table, finals);
        // One event with 1 byte of data is 73 bytes long, which cannot be mistaken for the 151
        // expected from the right table.
        foreign_table[8] = 1;
        append(foreign_table, both_digests_entry(1));
        fw.install_config_table(*r.own_final_events, own_table.data());
        fw.install_config_table(*r.foreign_final_events, foreign_table.data());

        publish_tpm_event_log();
        published_table t = read_table(fw);
        // The test log ends in 64 bytes that lie behind its last entry. The copy has to stop at
        // the end of that entry, so they are left out here.
        bytes expected_log(log.bytes.begin(), log.bytes.end() - 64);
        EXPECT_EQ(t.log_size, expected_log.size());
        EXPECT_EQ(t.log, expected_log);
        EXPECT_EQ(t.log_format, 2);
        EXPECT_EQ(t.final_preboot_size, preboot);
        EXPECT_EQ(t.tail, bytes(3, 0));
        // The buffer is the log plus 9 bytes before it and 3 behind it.
        EXPECT_EQ(t.buffer_size, expected_log.size() + 12);
        // Memory of this type is still intact after boot services end, so the kernel can read the
        // table.
        EXPECT_EQ(t.type, EfiACPIReclaimMemory);
        // The installed table is the one buffer that may stay allocated.
        EXPECT_EQ(fw.allocated_pool().size(), 1u);
        EXPECT_EQ(fw.console_text(), "");
    }
}

// Three ways of not getting a crypto-agile log must all lead to a second request, for format 1.
// The answer with location 0 matters most, because its status is EFI_SUCCESS and the status alone
// would not trigger the fallback.
TEST(PublishTpmEventLog, FallsBackToTheTcg12LogWithoutFinalEvents)
{
    struct row {
        const char *name;
        EFI_STATUS agile_status;  // EFI_SUCCESS: answered, but at location 0
        bool agile_set;
    } rows[] = {
        {"no crypto-agile log", 0, false},
        {"crypto-agile log refused", EFI_DEVICE_ERROR, true},
        {"crypto-agile log at location 0", EFI_SUCCESS, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        sim_firmware fw;
        fw.install_measurement_protocol(measurement_protocol::tpm);
        if (r.agile_set) {
            event_log agile = agile_log(spec_id_event(), {both_digests_entry(5)});
            agile.status = r.agile_status;
            agile.location_zero = true;
            fw.set_event_log(measurement_protocol::tpm, 2, agile);
        }
        event_log old;
        old.bytes = tcg12_entry(5);
        // Set before the second entry is added, so that it is the offset at which that entry
        // begins, 37.
        old.last_entry = old.bytes.size();
        append(old.bytes, tcg12_entry(7));
        // Taken before the filler is added. The filler stands for unused log space, and where the
        // copy ends has to follow from the last entry's own data size.
        bytes expected_log = old.bytes;
        old.bytes.insert(old.bytes.end(), 40, 0xEE);
        fw.set_event_log(measurement_protocol::tpm, 1, old);
        // Final events are present but belong to the crypto-agile format, so with a format 1 log
        // the preboot size has to remain 0.
        fw.set_final_events(measurement_protocol::tpm, 1, both_digests_entry(3));

        publish_tpm_event_log();
        published_table t = read_table(fw);
        // Two 32-byte headers with 5 and 7 bytes of data.
        EXPECT_EQ(t.log_size, 37u + 39u);
        EXPECT_EQ(t.log, expected_log);
        EXPECT_EQ(t.log_format, 1);
        EXPECT_EQ(t.final_preboot_size, 0u);
        EXPECT_EQ(t.tail, bytes(3, 0));
        ASSERT_EQ(fw.event_log_requests().size(), 2u);
        // The newer format is asked for first; format 1 is the second choice.
        EXPECT_EQ(fw.event_log_requests()[0].format, 2u);
        EXPECT_EQ(fw.event_log_requests()[1].format, 1u);
    }
}

// When the last entry's size cannot be found, the copy cannot include it, but all that lies before
// it is still usable. The log is then cut at the offset where the last entry begins, and the table
// is installed all the same.
TEST(PublishTpmEventLog, EndsTheCopyWhereAnUnsizableLastEntryBegins)
{
    spec_id_fields bad_signature;
    bad_signature.signature = event02_signature();
    struct row {
        const char *name;
        bytes first;
        bytes last;
    } rows[] = {
        {"invalid TCG Spec ID event", spec_id_event(bad_signature), both_digests_entry(5)},
        {"digest count differs", spec_id_event(), agile_entry(13, {{SHA1, 20}}, 5)},
        {"algorithm not listed", spec_id_event(), agile_entry(13, {{SHA1, 20}, {0x0012, 32}}, 5)},
        {"empty last entry", spec_id_event(), agile_entry(0, {{SHA1, 20}, {SHA256, 32}}, 0)},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        sim_firmware fw;
        fw.install_measurement_protocol(measurement_protocol::tpm);
        // A sound entry with 8 bytes of data stands before the bad one and must survive the cut.
        event_log log = agile_log(r.first, {both_digests_entry(8), r.last});
        fw.set_event_log(measurement_protocol::tpm, 2, log);

        publish_tpm_event_log();
        published_table t = read_table(fw);
        EXPECT_EQ(t.log_size, *log.last_entry);
        EXPECT_EQ(t.log, bytes(log.bytes.begin(), log.bytes.begin() + static_cast<long>(*log.last_entry)));
        EXPECT_EQ(t.log_format, 2);
        EXPECT_EQ(t.buffer_size, *log.last_entry + 12);
    }
}

// A TCG Spec ID event that claims more algorithms (and data) than lie before the last entry: the
// log ends 79 bytes in, and walking the claimed list would read far past it.
TEST(PublishTpmEventLog, ReadsNoTcgSpecIdEventPastTheLastEntrysStart)
{
    spec_id_fields one_listed;
    one_listed.algorithms = {{SHA256, 32}};
    // One listed and 63 unlisted algorithms make a claimed count of 64.
    one_listed.counted_not_listed = 63;
    bytes first = spec_id_event(one_listed);
    // Raises the event's data size to match the claimed count: 28 fixed bytes, 64 algorithms of 4
    // bytes and 1 closing byte, 285 in all. Size and count now agree with each other, so only the
    // start of the last entry reveals that the list is not there.
    put32_at(first, 28, 28 + 4 * 64 + 1);
    bytes last = agile_entry(13, {{SHA1, 0}}, 0);
    // Keeps the 12-byte header and 2 bytes of the first digest, so the log ends inside this entry.
    last.resize(12 + 2);
    // Offset 8 holds the digest count. It is set to the 64 that the first event claims, so that a
    // mismatch between the two does not end the check early.
    put32_at(last, 8, 64);
    event_log log;
    log.bytes = first;
    log.last_entry = first.size();
    append(log.bytes, last);
    // The first event takes 32 + 28 + 4 + 1 = 65 bytes and the cut entry 14.
    ASSERT_EQ(log.bytes.size(), 79u);
    sim_firmware fw;
    fw.install_measurement_protocol(measurement_protocol::tpm);
    fw.set_event_log(measurement_protocol::tpm, 2, log);
    fw.set_final_events(measurement_protocol::tpm, 1, last);

    publish_tpm_event_log();
    published_table t = read_table(fw);
    // The last entry cannot be sized, so the copy ends at offset 65, right behind the first event.
    EXPECT_EQ(t.log, first);
    // Final events are sized against the same TCG Spec ID event, so the one installed here cannot
    // be counted either.
    EXPECT_EQ(t.final_preboot_size, 0u);
}

// The preboot size adds up entry sizes until the count is used up or an entry cannot be sized. An
// entry of unknown size also hides where the next one begins, so nothing behind it is counted,
// even if it is sound.
TEST(PublishTpmEventLog, CountsFinalEventsUpToTheFirstThatCannotBeSized)
{
    bytes two = both_digests_entry(3);
    append(two, both_digests_entry(4));
    auto two_size = static_cast<uint32_t>(two.size());
    bytes two_then_empty = two;
    append(two_then_empty, agile_entry(0, {{SHA1, 20}, {SHA256, 32}}, 0));
    bytes two_then_foreign = two;
    append(two_then_foreign, agile_entry(13, {{0x0012, 32}, {SHA256, 32}}, 4));
    // Two good events follow a bad one; the expected 0 shows that the walk does not try to skip
    // ahead.
    bytes foreign_first = agile_entry(13, {{SHA256, 32}}, 4);
    append(foreign_first, two);
    struct row {
        const char *name;
        // The field has 64 bits, but the low 32 decide, read as a signed number: 0x500000002
        // counts as 2 and 0xFFFFFFFF as -1, which gives no events.
        uint64_t number_of_events;
        bytes entries;
        uint32_t expected;
    } rows[] = {
        {"two events", 2, two, two_size},
        {"fewer events counted than present", 1, two, 12 + 22 + 34 + 4 + 3},
        {"no events", 0, two, 0},
        {"count negative in its low 32 bits", 0xFFFFFFFFull, two, 0},
        {"count's low 32 bits zero", 0x100000000ull, two, 0},
        {"count's low 32 bits give 2", 0x500000002ull, two, two_size},
        {"walk stops at an empty entry", 5, two_then_empty, two_size},
        {"walk stops at an unlisted algorithm", 3, two_then_foreign, two_size},
        {"first entry cannot be sized", 3, foreign_first, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        sim_firmware fw;
        fw.install_measurement_protocol(measurement_protocol::tpm);
        // A log with no last entry: nothing copied, the final-events walk still done.
        event_log log;
        // The TCG Spec ID event is still needed here, as the final events can be sized only with
        // its algorithm list.
        log.bytes = spec_id_event();
        fw.set_event_log(measurement_protocol::tpm, 2, log);
        fw.set_final_events(measurement_protocol::tpm, r.number_of_events, r.entries);

        publish_tpm_event_log();
        published_table t = read_table(fw);
        EXPECT_EQ(t.log_size, 0u);
        EXPECT_EQ(t.final_preboot_size, r.expected);
        EXPECT_EQ(t.log_format, 2);
        EXPECT_EQ(t.tail, bytes(3, 0));
        // With an empty log just the 9 leading and 3 trailing bytes remain.
        EXPECT_EQ(t.buffer_size, 12u);
    }
}

// A last entry the firmware places before the log, or one whose EventSize makes the log longer
// than the table's 32-bit size can say, must not be copied at all.
TEST(PublishTpmEventLog, InstallsNoTableForALogItCannotDescribe)
{
    bytes oversized_last = tcg12_entry(0);
    // Offset 28 is the data size in the 32-byte header. The entry would be 32 + 0xFFFFFFF0 bytes
    // long, which wraps to 16 in 32 bits, so the sum has to be made in a wider type.
    put32_at(oversized_last, 28, 0xFFFFFFF0);
    struct row {
        const char *name;
        uint32_t format;
        bytes log;
        // The first row's value is 2^64 - 64, which added to the log's address points 64 bytes
        // before it.
        uint64_t last_entry;  // offset from the log's start, wrapping below it
    } rows[] = {
        {"last entry before the log's start", 2, agile_log(spec_id_event(), {both_digests_entry(5)}).bytes,
         ~uint64_t{0} - 63},
        {"TCG 1.2 last entry longer than 32 bits allow", 1, oversized_last, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        sim_firmware fw;
        fw.install_measurement_protocol(measurement_protocol::tpm);
        event_log log;
        log.bytes = r.log;
        log.last_entry = r.last_entry;
        // The second row sets up format 1 alone, so it is reached through the fallback from format
        // 2.
        fw.set_event_log(measurement_protocol::tpm, r.format, log);

        publish_tpm_event_log();
        EXPECT_EQ(fw.config_table(QUARN_EFI_TPM_LOG_TABLE_GUID), nullptr);
        EXPECT_TRUE(fw.allocated_pool().empty());
        EXPECT_EQ(fw.console_text(), "");
    }
}

TEST(PublishTpmEventLog, InstallsNoTableWhenALogCannotBeHadOrKept)
{
    struct row {
        const char *name;
        bool tpm, cc;  // the TPM protocol offers both formats
        bool cc_log_at_zero;
        service failing;
        EFI_STATUS injected;
        // How many calls in a row fail. The TPM rows need 2 for GetEventLog, because a single
        // refusal would be made good by the format 1 log; the confidential-computing protocol has
        // no second format to fall back on, so 1 is enough there.
        unsigned times;
        // A log that cannot be had is passed over in silence; only the failed allocation is
        // reported.
        const char *message;
    } rows[] = {
        {"no protocol", false, false, false, service::count_, 0, 1, ""},
        {"TPM refuses both formats", true, false, false, service::GetEventLog, EFI_DEVICE_ERROR, 2, ""},
        {"confidential-computing log refused", false, true, false, service::GetEventLog, EFI_DEVICE_ERROR,
         1, ""},
        {"confidential-computing log at location 0", false, true, true, service::count_, 0, 1, ""},
        {"AllocatePool fails", true, false, false, service::AllocatePool, EFI_OUT_OF_RESOURCES, 1,
         "EFI stub: ERROR: Unable to allocate memory for event log\r\n"},
        {"InstallConfigurationTable fails: buffer freed", true, false, false,
         service::InstallConfigurationTable, EFI_OUT_OF_RESOURCES, 1, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        sim_firmware fw;
        if (r.tpm) {
            fw.install_measurement_protocol(measurement_protocol::tpm);
            fw.set_event_log(measurement_protocol::tpm, 2, agile_log(spec_id_event(), {both_digests_entry(5)}));
            event_log old;
            old.bytes = tcg12_entry(5);
            // The log holds a single entry, so its last entry is also its first, at offset 0.
            old.last_entry = 0;
            fw.set_event_log(measurement_protocol::tpm, 1, old);
        }
        if (r.cc) {
            fw.install_measurement_protocol(measurement_protocol::cc);
            event_log log = agile_log(spec_id_event(), {both_digests_entry(5)});
            log.location_zero = r.cc_log_at_zero;
            fw.set_event_log(measurement_protocol::cc, 2, log);
        }
        if (r.failing != service::count_)
            fw.fail(r.failing, r.injected, 1, r.times);

        publish_tpm_event_log();
        EXPECT_EQ(fw.config_table(QUARN_EFI_TPM_LOG_TABLE_GUID), nullptr);
        // When installing fails, the filled buffer still belongs to the stub, which has to free
        // it.
        EXPECT_TRUE(fw.allocated_pool().empty());
        EXPECT_EQ(fw.bad_frees(), 0u);
        EXPECT_EQ(fw.console_text(), r.message);
    }
}

}  // namespace
