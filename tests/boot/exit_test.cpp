// Leaving boot services: the exit map, the callback, the one retry with the map refilled in
// place, and what is released or kept on each outcome; and the callback that writes the final
// memory map into the tree's placeholders.
#include <gtest/gtest.h>

#include "boot/device_tree.h"
#include "boot/exit.h"
#include "firmware/kernel_tables.h"
#include "firmware/memory.h"
#include "firmware/memory_map.h"
#include "options/switches.h"
#include "tests/boot/handoff_test_support.h"

using namespace handoff_test;

namespace {

// What the test callback saw; it fails on the run numbered fail_on_run (0: never).
struct callback_record {
    // Incremented before it is compared with fail_on_run, so the first run is number 1 and a
    // fail_on_run of 0 can never match.
    int runs = 0;
    int fail_on_run = 0;
    // One pointer for each run, kept so that the tests can tell a refill in place from a new
    // allocation by comparing addresses.
    std::vector<mmap_record *> records;
    // Copied out on each run, because a refill overwrites map_key in the same record and the
    // earlier key could not be read back afterwards.
    std::vector<uint64_t> keys;
};
// Shared by the callback and the tests. It is a global because the callback is a plain function
// whose context argument has no place for test data; SetUp clears it so that no test sees the runs
// of another.
callback_record seen;

// Notes the run before deciding on its result, so a run that is told to fail still appears in
// records and keys.
efi_status recording_callback(mmap_record *record, exit_context *)
{
    seen.runs++;
    seen.records.push_back(record);
    seen.keys.push_back(record->map_key);
    return seen.runs == seen.fail_on_run ? EFI_LOAD_ERROR : EFI_SUCCESS;
}

// Narrows the simulator's log to boot-time services, so that other calls made after the first exit
// attempt do not count against only_map_and_exit.
std::vector<sim::service> boot_time_calls_after_first_exit(const sim::sim_firmware &firmware)
{
    std::vector<sim::service> calls;
    for (sim::service call : firmware.calls_after_first_exit_attempt())
        if (sim::is_boot_time_service(call))
            calls.push_back(call);
    return calls;
}

// After a failed ExitBootServices the firmware may already be partly shut down, so only fetching
// the map and trying again are accepted. An empty list passes too, which is the normal result when
// nothing follows the first attempt.
bool only_map_and_exit(const std::vector<sim::service> &calls)
{
    return std::all_of(calls.begin(), calls.end(), [](sim::service call) {
        return call == sim::service::GetMemoryMap || call == sim::service::ExitBootServices;
    });
}

class exit_test : public ::testing::Test {
public:
    sim::sim_firmware firmware;
    exit_context context = {};

    void SetUp() override { seen = {}; }

    efi_status leave() { return leave_boot_services(firmware.image_handle(), &context, recording_callback); }

    // Looks the record up through the configuration table, as a later reader would; the tests
    // expect nullptr when it is not installed.
    mmap_record *exit_map() const
    {
        return static_cast<mmap_record *>(firmware.config_table(QUARN_EFI_EXIT_MMAP_GUID));
    }

    // Recognises the exit map by its memory type alone, so it holds only while nothing else in
    // these tests allocates pool of type EfiACPIReclaimMemory.
    bool exit_map_allocated() const
    {
        for (const sim::pool_allocation &pool : firmware.allocated_pool())
            if (pool.type == EfiACPIReclaimMemory)
                return true;
        return false;
    }
};

// The first `refusals` calls of ExitBootServices answer `refusal`; `status` is what leave() must
// then return and `attempts` how often ExitBootServices must have been called.
struct attempt_case {
    const char *name;
    unsigned refusals;
    EFI_STATUS refusal;
    EFI_STATUS status;
    unsigned attempts;
};
// Found by GoogleTest through argument-dependent lookup, so a failing case is reported by its name
// and not as a dump of bytes.
void PrintTo(const attempt_case &c, std::ostream *out) { *out << c.name; }

class exit_attempts : public exit_test, public ::testing::WithParamInterface<attempt_case> {};

// Only a refused map key is retried, once, on the same record refilled in place; the exit map
// stays installed whatever ExitBootServices answers.
TEST_P(exit_attempts, RetryOnceOnlyForARefusedMapKey)
{
    const attempt_case &c = GetParam();
    firmware.refuse_exit_boot_services(c.refusals, c.refusal);

    EXPECT_EQ(leave().code, c.status);
    EXPECT_EQ(firmware.calls(sim::service::ExitBootServices), c.attempts);
    // An assertion and not an expectation, because front() and the indexing of keys below need the
    // runs to have happened.
    ASSERT_EQ(seen.runs, int(c.attempts)) << "the callback runs before every attempt";
    // Stays 1 after two attempts as well: it is a flag, not a count.
    EXPECT_EQ(exit_boot_services_called, 1);

    mmap_record *record = seen.records.front();
    EXPECT_EQ(exit_map(), record);
    EXPECT_TRUE(exit_map_allocated());
    for (mmap_record *run : seen.records)
        EXPECT_EQ(run, record) << "refilled in place, never reallocated";
    EXPECT_EQ(firmware.exit_keys(), seen.keys) << "each attempt uses the key of the fill before it";
    // A refill that left the old key in place would pass the comparison above if the same stale
    // key were used twice; this rules that out.
    if (c.attempts == 2) {
        EXPECT_NE(seen.keys[0], seen.keys[1]);
    }
    EXPECT_TRUE(only_map_and_exit(boot_time_calls_after_first_exit(firmware)));
}

// With two refusals, the first attempt fails, the map is refilled, the second attempt fails too
// and its EFI_INVALID_PARAMETER is returned: two attempts, no third. In the first row the refusal
// status is never used, since there are 0 refusals.
INSTANTIATE_TEST_SUITE_P(
    cases, exit_attempts,
    ::testing::Values(attempt_case{"accepted_at_once", 0, EFI_INVALID_PARAMETER, EFI_SUCCESS, 1},
                      attempt_case{"key_refused_once", 1, EFI_INVALID_PARAMETER, EFI_SUCCESS, 2},
                      attempt_case{"key_refused_twice", 2, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER, 2},
                      attempt_case{"other_failure_is_not_retried", 1, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, 1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(exit_test, CallbackFailingOnItsFirstRunRemovesAndFreesTheExitMap)
{
    seen.fail_on_run = 1;
    EXPECT_EQ(leave(), EFI_LOAD_ERROR);
    EXPECT_EQ(exit_map(), nullptr);
    EXPECT_FALSE(exit_map_allocated());
    EXPECT_EQ(firmware.calls(sim::service::ExitBootServices), 0u);
    EXPECT_EQ(exit_boot_services_called, 0) << "the firmware still copies until the first exit attempt";
    EXPECT_EQ(firmware.bad_frees(), 0u);
}

// On the retry nothing is freed or uninstalled, whatever fails.
void expect_retry_failure_keeps_exit_map(exit_test &test, EFI_STATUS status)
{
    EXPECT_EQ(test.leave().code, status);
    EXPECT_EQ(test.firmware.calls(sim::service::ExitBootServices), 1u) << "no second attempt";
    // Leaves only this helper when it fails; it guards front() on the next line.
    ASSERT_FALSE(seen.records.empty());
    EXPECT_EQ(test.exit_map(), seen.records.front());
    EXPECT_TRUE(test.exit_map_allocated());
    EXPECT_TRUE(only_map_and_exit(boot_time_calls_after_first_exit(test.firmware)));
}

TEST_F(exit_test, CallbackFailingOnTheRefreshedMapKeepsTheExitMap)
{
    firmware.refuse_exit_boot_services(1);
    seen.fail_on_run = 2;
    expect_retry_failure_keeps_exit_map(*this, EFI_LOAD_ERROR);
    EXPECT_EQ(seen.runs, 2);
}

TEST_F(exit_test, MapGrownPastTheSpareRoomFailsTheRefillAndKeepsTheExitMap)
{
    firmware.refuse_exit_boot_services(1);
    // The map grows between the refused attempt and the refill. Forty more entries exceed the
    // record's capacity, and since the record may not be reallocated by then, EFI_BUFFER_TOO_SMALL
    // comes back.
    firmware.after_call(sim::service::ExitBootServices, [this] { firmware.grow_map(40); });
    expect_retry_failure_keeps_exit_map(*this, EFI_BUFFER_TOO_SMALL);
    // The refill fails before the callback would run again, so only the run ahead of the first
    // attempt is counted.
    EXPECT_EQ(seen.runs, 1);
}

TEST_F(exit_test, MapThatCannotBeTakenIsReturnedWithNothingHeld)
{
    // The firmware's own status is not passed on: EFI_DEVICE_ERROR here becomes EFI_LOAD_ERROR
    // from leave().
    firmware.fail(sim::service::GetMemoryMap, EFI_DEVICE_ERROR);
    EXPECT_EQ(leave(), EFI_LOAD_ERROR);
    EXPECT_EQ(seen.runs, 0);
    EXPECT_EQ(exit_map(), nullptr);
    EXPECT_TRUE(firmware.allocated_pool().empty());
    EXPECT_EQ(firmware.calls(sim::service::ExitBootServices), 0u);
}

// ---- the callback -----------------------------------------------------------------------------

// A record of three 48-byte descriptors without runtime regions, in host memory.
struct test_record {
    // Elements of 8 bytes keep the record aligned, and the three descriptors take 144 bytes, or 18
    // elements. They start as zeros, so no descriptor carries the runtime attribute.
    std::vector<uint64_t> storage = std::vector<uint64_t>((sizeof(mmap_record) + 3 * 48) / 8);
    // The pointer leads into storage, so it is valid only as long as this test_record lives.
    mmap_record *record()
    {
        auto *r = reinterpret_cast<mmap_record *>(storage.data());
        r->map_size = 3 * 48;
        r->desc_size = 48;
        r->desc_ver = 7;
        r->capacity = 3 * 48;
        return r;
    }
};

// A "/chosen" with the four memory-map properties at the given lengths (0: missing).
std::vector<uint8_t> tree_with_placeholders(int start, int size, int desc_size, int desc_ver, bool chosen = true)
{
    // Far larger than the tree needs, because libfdt adds nodes and properties within the buffer
    // and fails when the space runs out.
    std::vector<uint8_t> tree(0x4000);
    void *fdt = tree.data();
    EXPECT_EQ(fdt_create_empty_tree(fdt, int(tree.size())), 0);
    if (!chosen)
        return tree;
    int node = fdt_add_subnode(fdt, 0, "chosen");
    // Eight bytes is the longest placeholder that can be asked for. The 0xFF filling differs from
    // the values the callback writes, which shows whether a property was touched.
    const std::vector<uint8_t> ones(8, 0xFF);
    const std::pair<const char *, int> properties[] = {{"quarn,uefi-mmap-start", start},
                                                       {"quarn,uefi-mmap-size", size},
                                                       {"quarn,uefi-mmap-desc-size", desc_size},
                                                       {"quarn,uefi-mmap-desc-ver", desc_ver}};
    for (auto [name, length] : properties) {
        if (length) {
            EXPECT_EQ(fdt_setprop(fdt, node, name, ones.data(), length), 0);
        }
    }
    return tree;
}

TEST_F(exit_test, CallbackWritesTheFinalMapIntoThePlaceholdersInPlace)
{
    test_record storage;
    mmap_record *record = storage.record();
    std::vector<uint8_t> tree = tree_with_placeholders(8, 4, 4, 4);
    const uint32_t size_before = fdt_totalsize(tree.data());
    context.fdt = tree.data();

    EXPECT_EQ(fill_fdt_mmap_properties(record, &context), EFI_SUCCESS);
    EXPECT_EQ(context.mmap, record);
    // The start property holds the address of the first descriptor, not of the record in front of
    // it.
    EXPECT_EQ(property(tree.data(), "/chosen", "quarn,uefi-mmap-start"), be64(uint64_t(mmap_descriptor(record, 0))));
    EXPECT_EQ(property(tree.data(), "/chosen", "quarn,uefi-mmap-size"), be32(3 * 48));
    EXPECT_EQ(property(tree.data(), "/chosen", "quarn,uefi-mmap-desc-size"), be32(48));
    EXPECT_EQ(property(tree.data(), "/chosen", "quarn,uefi-mmap-desc-ver"), be32(7));
    EXPECT_EQ(fdt_totalsize(tree.data()), size_before);
    EXPECT_TRUE(firmware.allocated_pool().empty()) << "the callback allocates nothing";
}

// The first write that cannot be made in place fails the callback; the writes behind it are
// not made.
TEST_F(exit_test, CallbackFailsWhenChosenOrAPlaceholderDoesNotFit)
{
    const std::vector<uint8_t> untouched(4, 0xFF);
    struct {
        const char *name;
        std::vector<uint8_t> tree;
        // Whether the start property was already filled in when the failure came. With lengths 8,
        // 8, 4, 4 the start fits and is written, then the 4-byte size does not match its 8-byte
        // placeholder and the callback stops.
        bool start_written;
    } cases[] = {
        {"no chosen", tree_with_placeholders(8, 4, 4, 4, false), false},
        {"size of another length", tree_with_placeholders(8, 8, 4, 4), true},
        {"size missing", tree_with_placeholders(8, 0, 4, 4), true},
        {"start of another length", tree_with_placeholders(4, 4, 4, 4), false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        test_record storage;
        // Drops the pointers of the previous case, whose record has gone out of scope.
        context = {};
        context.fdt = c.tree.data();
        EXPECT_EQ(fill_fdt_mmap_properties(storage.record(), &context), EFI_LOAD_ERROR);
        // Without "/chosen" there are no properties to compare, so the returned status is the
        // whole check.
        if (!property(c.tree.data(), "/chosen", "quarn,uefi-mmap-desc-size"))
            continue;
        EXPECT_EQ(property(c.tree.data(), "/chosen", "quarn,uefi-mmap-desc-size"), untouched);
        auto start = property(c.tree.data(), "/chosen", "quarn,uefi-mmap-start");
        ASSERT_TRUE(start);
        // Compared at the property's own length, since one case makes it 4 bytes and the others 8.
        EXPECT_EQ(*start != std::vector<uint8_t>(start->size(), 0xFF), c.start_written);
    }
}

}  // namespace
