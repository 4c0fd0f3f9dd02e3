// The seed table: its three sources in order, what each failure leaves behind, and that seed
// which does not reach the kernel is wiped before its memory goes back.
#include "features/random_seed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "firmware/kernel_tables.h"
#include "tests/sim/sim_firmware.h"

namespace {

using bytes = std::vector<uint8_t>;
using sim::rng_algorithm;
using sim::service;
using sim::sim_firmware;

const std::u16string VARIABLE = u"RandomSeed";
// Non-volatile (1), boot service access (2) and runtime access (4) added together. The tests store
// the seed variable with these attributes.
constexpr uint32_t NV_BS_RT = 7;

// Byte i is first + 3 * i modulo 256, so pattern(32, 0x11) runs 0x11, 0x14, 0x17 and so on up to
// 0x6E. Since 3 is odd, a value comes back only after 256 bytes, and a shifted or swapped run of
// seed does not compare equal. The cases start the generator at 0x11, the variable at 0x40 and the
// previous table at 0x80, which tells the sources apart in the finished table.
bytes pattern(size_t size, uint8_t first)
{
    bytes out(size);
    for (size_t i = 0; i < size; i++)
        out[i] = static_cast<uint8_t>(first + i * 3);
    return out;
}

const bytes RNG_BYTES = pattern(32, 0x11);

// FreePool, wrapped so that a test sees what each buffer held when it was given back.
struct freed_buffer {
    void *buffer;
    bytes contents;
};
// These three are globals because a firmware entry is a plain function pointer and can carry no
// state. The seed_fixture constructor sets all of them, so one fixture at a time may be alive.
sim_firmware *watched = nullptr;
efi_status (*sim_free_pool)(void *) = nullptr;
std::vector<freed_buffer> freed;

// FreePool is given no size, so the size comes from the simulator's own list of allocations. The
// copy has to be taken before the call is passed on, as the buffer may not be read afterwards. A
// pointer that is not in the list is passed on without being recorded.
efi_status recording_free_pool(void *buffer)
{
    for (const sim::pool_allocation &a : watched->allocated_pool())
        if (a.buffer == buffer) {
            auto *p = static_cast<const uint8_t *>(buffer);
            freed.push_back({buffer, bytes(p, p + a.size)});
        }
    return sim_free_pool(buffer);
}

// A simulated firmware with FreePool recorded and, when asked, a seed table from an earlier
// stage: a pool buffer whose seed bytes are a known pattern.
class seed_fixture {
public:
    // The argument is the seed size of the earlier table, without its 4-byte size field. No
    // argument means no earlier table, while 0 installs one that consists of the size field alone.
    explicit seed_fixture(std::optional<uint32_t> previous_size = std::nullopt)
    {
        watched = &fw;
        freed.clear();
        // The simulator's own entry has to be saved before it is replaced, since
        // recording_free_pool ends by calling it.
        sim_free_pool = fw.table()->BootServices->FreePool;
        fw.table()->BootServices->FreePool = recording_free_pool;
        if (!previous_size)
            return;
        previous_seed = pattern(*previous_size, 0x80);
        void *buffer = nullptr;
        // The layout is a 32-bit size followed by that many seed bytes, so a previous size of 8
        // takes 12 bytes. AllocatePool goes through the firmware table, which puts the buffer in
        // allocated_pool() where recording_free_pool and still_allocated can find it.
        EXPECT_EQ(fw.table()->BootServices->AllocatePool(EfiBootServicesData, 4 + *previous_size, &buffer),
                  EFI_SUCCESS);
        std::memcpy(buffer, &*previous_size, 4);
        std::copy(previous_seed.begin(), previous_seed.end(), static_cast<uint8_t *>(buffer) + 4);
        previous = buffer;
        fw.install_config_table(QUARN_EFI_SEED_TABLE_GUID, previous);
        // The tests compare the whole console text, so nothing printed during this setup may
        // remain in it.
        fw.clear_console();
    }
    ~seed_fixture() { watched = nullptr; }

    // The contents of a buffer when FreePool took it back; none when it was not freed.
    std::optional<bytes> freed_contents(const void *buffer) const
    {
        // The first record for the address wins. An empty optional means never freed, which
        // differs from a buffer that was freed while holding zeros.
        for (const freed_buffer &f : freed)
            if (f.buffer == buffer)
                return f.contents;
        return std::nullopt;
    }

    bool still_allocated(const void *buffer) const
    {
        for (const sim::pool_allocation &a : fw.allocated_pool())
            if (a.buffer == buffer)
                return true;
        return false;
    }

    sim_firmware fw;
    void *previous = nullptr;
    bytes previous_seed;
};

// Makes one call of a service answer with the given status. The count matters for GetVariable,
// which is called once without a buffer to learn the size and a second time to read: nth = 2 lets
// the size query pass and fails the read.
struct fault {
    service which;
    EFI_STATUS status;
    unsigned nth = 1;
};

// One row gives the machine's state and what publish_random_seed must make of it. The sizes in
// variable and previous count seed bytes only, and an empty optional means that the source is
// absent.
struct seed_case {
    const char *name;
    // the machine
    bool rng;
    EFI_STATUS raw_refusal;      // 0: the raw algorithm answers
    EFI_STATUS default_refusal;  // 0: the default algorithm answers
    std::optional<size_t> variable;
    std::optional<uint32_t> previous;
    std::vector<fault> faults;
    // what must come of it
    EFI_STATUS status;
    // The algorithms in the order they were requested; it is empty when the generator was never
    // called, also when the allocation failed before it could be.
    std::vector<rng_algorithm> asked;
    // Whose bytes are part of the installed seed. A source can be present and still be false here,
    // as when its read or its deletion fails.
    bool rng_in_table, variable_in_table, previous_merged;
    // This is the room set aside before the sources are read, not the seed size finally stored.
    // With a generator and a 24-byte variable whose read fails it is 4 + 32 + 24 = 60, while the
    // table's size field says 32.
    std::optional<uint64_t> reserved;  // the new buffer's size; none: nothing allocated
    bool variable_left;
    std::string console;
};

void PrintTo(const seed_case &c, std::ostream *out) { *out << c.name; }

class seed_table_case : public ::testing::TestWithParam<seed_case> {};

// The console turns each newline into CR LF.
const std::string NO_SEED = "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\r\n";
const std::string NO_MEMORY = "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n";
// Unlike the two texts above it has no CR LF at its end. It comes after one of them when a
// previous table stays in place although the call failed.
const std::string RETAINING = "EFI stub: WARNING: Retaining bootloader-supplied seed only";

constexpr auto RAW = rng_algorithm::raw;
constexpr auto DEFAULT = rng_algorithm::default_;

// clang-format off
const seed_case seed_cases[] = {
    {"no generator and no variable: quiet, nothing touched", false, 0, 0, std::nullopt, 8, {},
     EFI_NOT_FOUND, {}, false, false, false, std::nullopt, false, ""},
    {"generator and variable: generator's bytes first", true, 0, 0, 16, std::nullopt, {},
     EFI_SUCCESS, {RAW}, true, true, false, 4 + 32 + 16, false, ""},
    {"all three sources, previous of 512 merged", true, 0, 0, 16, 512, {},
     EFI_SUCCESS, {RAW}, true, true, true, 4 + 32 + 16 + 512, false, ""},
    {"generator and previous of 512", true, 0, 0, std::nullopt, 512, {},
     EFI_SUCCESS, {RAW}, true, false, true, 4 + 32 + 512, false, ""},
    {"previous of 513 is left alone", true, 0, 0, std::nullopt, 513, {},
     EFI_SUCCESS, {RAW}, true, false, false, 4 + 32, false, ""},
    {"previous of size 0 is replaced but not freed", true, 0, 0, std::nullopt, 0, {},
     EFI_SUCCESS, {RAW}, true, false, false, 4 + 32, false, ""},
    {"variable alone starts at offset 4", false, 0, 0, 20, std::nullopt, {},
     EFI_SUCCESS, {}, false, true, false, 4 + 20, false, ""},
    {"variable and previous without generator", false, 0, 0, 20, 8, {},
     EFI_SUCCESS, {}, false, true, true, 4 + 20 + 8, false, ""},
    {"raw unsupported: the default algorithm once", true, EFI_UNSUPPORTED, 0, std::nullopt, std::nullopt, {},
     EFI_SUCCESS, {RAW, DEFAULT}, true, false, false, 4 + 32, false, ""},
    {"raw unsupported, default failing: no table", true, EFI_UNSUPPORTED, EFI_DEVICE_ERROR, std::nullopt,
     std::nullopt, {}, EFI_DEVICE_ERROR, {RAW, DEFAULT}, false, false, false, 4 + 32, false, NO_SEED},
    {"raw failing otherwise: no retry, variable at offset 4", true, EFI_NOT_READY, 0, 12, std::nullopt, {},
     EFI_SUCCESS, {RAW}, false, true, false, 4 + 32 + 12, false, ""},
    {"generator failing, no variable, previous kept", true, EFI_DEVICE_ERROR, 0, std::nullopt, 8, {},
     EFI_DEVICE_ERROR, {RAW}, false, false, false, 4 + 32 + 8, false, NO_SEED + RETAINING},
    {"variable read failing: it stays", true, 0, 0, 24, std::nullopt, {{service::GetVariable, EFI_DEVICE_ERROR, 2}},
     EFI_SUCCESS, {RAW}, true, false, false, 4 + 32 + 24, true, ""},
    {"deletion failing: the bytes read do not count", true, 0, 0, 24, std::nullopt,
     {{service::SetVariable, EFI_ACCESS_DENIED}},
     EFI_SUCCESS, {RAW}, true, false, false, 4 + 32 + 24, true, ""},
    {"deletion failing without generator: no table", false, 0, 0, 24, std::nullopt,
     {{service::SetVariable, EFI_ACCESS_DENIED}},
     EFI_ACCESS_DENIED, {}, false, false, false, 4 + 24, true, NO_SEED},
    {"allocation failing: variable neither read nor deleted", true, 0, 0, 24, 8,
     {{service::AllocatePool, EFI_OUT_OF_RESOURCES}},
     EFI_OUT_OF_RESOURCES, {}, false, false, false, std::nullopt, true, NO_MEMORY + RETAINING},
    {"installation failing: previous kept as it was", true, 0, 0, 24, 8,
     {{service::InstallConfigurationTable, EFI_OUT_OF_RESOURCES}},
     EFI_OUT_OF_RESOURCES, {RAW}, false, false, false, 4 + 32 + 24 + 8, false, NO_SEED + RETAINING},
};
// clang-format on

std::string case_name(const ::testing::TestParamInfo<seed_case> &info)
{
    // GoogleTest accepts no spaces or punctuation in a parameter name, so each such character
    // becomes an underscore: "raw unsupported: the default algorithm once" turns into
    // "raw_unsupported__the_default_algorithm_once". Two case names must not differ in punctuation
    // alone, because the results have to be unique.
    std::string name = info.param.name;
    // isalnum is undefined for negative values other than EOF, and a plain char may be negative,
    // hence the cast.
    auto not_alphanumeric = [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); };
    std::replace_if(name.begin(), name.end(), not_alphanumeric, '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P(RandomSeed, seed_table_case, ::testing::ValuesIn(seed_cases), case_name);

// Builds the machine from the row, makes the one call, then checks the requests and messages, the
// new buffer and the previous table in turn. The previous table is judged last and apart from the
// status, since a successful call may merge it or leave it alone.
TEST_P(seed_table_case, GathersTheSourcesInOrder)
{
    const seed_case &c = GetParam();
    seed_fixture f(c.previous);
    sim_firmware &fw = f.fw;
    if (c.rng) {
        fw.install_rng();
        fw.queue_random_bytes(RNG_BYTES);
    }
    if (c.raw_refusal)
        fw.refuse_rng_algorithm(RAW, c.raw_refusal);
    if (c.default_refusal)
        fw.refuse_rng_algorithm(DEFAULT, c.default_refusal);
    // Without a variable this is empty, so it can be used below without a further test.
    const bytes variable = pattern(c.variable.value_or(0), 0x40);
    if (c.variable)
        fw.set_variable(VARIABLE, QUARN_EFI_SEED_TABLE_GUID, NV_BS_RT, variable);
    for (const fault &x : c.faults)
        fw.fail(x.which, x.status, x.nth);
    // Taken after the setup, so that the previous table's buffer counts as old and only what the
    // call itself allocates shows up as new.
    std::vector<sim::pool_allocation> pool_before = fw.allocated_pool();

    EXPECT_EQ(publish_random_seed(), c.status);

    std::vector<rng_algorithm> asked;
    for (const sim::rng_call &call : fw.rng_calls()) {
        asked.push_back(call.algorithm);
        // Each request is for 32 bytes, the repeated one with the default algorithm included.
        EXPECT_EQ(call.length, 32u);
    }
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(fw.console_text(), c.console);
    EXPECT_EQ(fw.get_variable(VARIABLE, QUARN_EFI_SEED_TABLE_GUID, nullptr), c.variable_left);
    if (!c.reserved) {  // nothing allocated, and the variable not even read
        // The one call is the size query. The look-up through fw.get_variable just above is not
        // counted.
        EXPECT_EQ(fw.calls(service::GetVariable), 1u);
    }

    // The new buffer: the one allocation the call made, installed or wiped and freed.
    std::optional<sim::pool_allocation> made;
    // A buffer is new if its address was not in the pool before the call. One that was allocated
    // and freed again is no longer listed, so the failure branch looks at the freed records
    // instead.
    for (const sim::pool_allocation &a : fw.allocated_pool())
        if (std::none_of(pool_before.begin(), pool_before.end(), [&](const auto &b) { return b.buffer == a.buffer; }))
            made = a;
    auto *table = static_cast<uint8_t *>(fw.config_table(QUARN_EFI_SEED_TABLE_GUID));
    if (c.status == EFI_SUCCESS) {
        ASSERT_NE(table, f.previous);
        // An assertion that ends the test, because the lines below read through the table pointer
        // and need to know that it is the new buffer.
        ASSERT_TRUE(made && made->buffer == table);
        // The type matters because the kernel reads the table after boot services have ended, when
        // boot services memory may already be reused.
        EXPECT_EQ(made->type, EfiACPIReclaimMemory);
        EXPECT_EQ(made->size, *c.reserved);
        // The sources follow one another without gaps. When the generator fails with a 12-byte
        // variable present, 32 bytes were reserved for it, yet the variable's bytes start right
        // behind the size field.
        bytes expected;
        if (c.rng_in_table)
            expected.insert(expected.end(), RNG_BYTES.begin(), RNG_BYTES.end());
        if (c.variable_in_table)
            expected.insert(expected.end(), variable.begin(), variable.end());
        if (c.previous_merged)
            expected.insert(expected.end(), f.previous_seed.begin(), f.previous_seed.end());
        uint32_t size = 0;
        std::memcpy(&size, table, 4);
        // The size field does not count its own 4 bytes. The test stops on a mismatch, as the next
        // comparison reads as many bytes as the field claims.
        ASSERT_EQ(size, expected.size());
        EXPECT_EQ(bytes(table + 4, table + 4 + size), expected);
        // Variable bytes that did not count are wiped where they were read to.
        if (c.variable && !c.variable_in_table && c.rng_in_table) {
            // Offset 36 is the size field plus the generator's 32 bytes, which is where the
            // variable was to be read. The size field leaves these bytes out, but they are still
            // in memory handed to the kernel.
            EXPECT_EQ(bytes(table + 36, table + 36 + *c.variable), bytes(*c.variable, 0));
        }
    } else {
        // Also holds without a previous table: both sides are then null.
        EXPECT_EQ(table, f.previous);
        // The new buffer is gone again and the previous one has not been freed.
        EXPECT_EQ(fw.allocated_pool().size(), pool_before.size());
        if (c.reserved) {
            ASSERT_EQ(freed.size(), 1u);
            // The whole buffer must be zero when it is given back, the size field and any unused
            // room included.
            EXPECT_EQ(freed[0].contents, bytes(*c.reserved, 0));
        } else {
            EXPECT_TRUE(freed.empty());
        }
    }

    // The previous table: merged ones are wiped behind their size field and freed; others stay.
    if (f.previous && c.previous_merged) {
        // The record shows the old buffer as it was when freed. For a previous size of 8 that is
        // 08 00 00 00 followed by eight zero bytes: the seed is gone, the size is still there.
        std::optional<bytes> contents = f.freed_contents(f.previous);
        ASSERT_TRUE(contents);
        bytes wiped(4 + *c.previous, 0);
        std::memcpy(wiped.data(), &*c.previous, 4);
        EXPECT_EQ(*contents, wiped);
    } else if (f.previous) {
        // Has to come before the bytes are read, since a freed buffer may not be looked at. This
        // branch also takes the previous tables of 0 and 513 bytes, which are replaced by the new
        // one but not freed.
        ASSERT_TRUE(f.still_allocated(f.previous));
        auto *p = static_cast<const uint8_t *>(f.previous);
        EXPECT_EQ(bytes(p + 4, p + 4 + *c.previous), f.previous_seed);
    }
}

// ---- firmware answers that are not taken at their word ---------------------------------------

// Replacements for single firmware entries, each passing on to the simulated one.
efi_status (*sim_get_variable)(const CHAR16 *, const EFI_GUID *, UINT32 *, UINTN *, void *) = nullptr;
efi_status (*sim_allocate_pool)(EFI_MEMORY_TYPE, UINTN, void **) = nullptr;
UINTN claimed_size = 0;
std::vector<UINTN> pool_requests;

// The size query reports claimed_size, whatever the store holds.
efi_status huge_size_query(const CHAR16 *name, const EFI_GUID *vendor, UINT32 *attributes, UINTN *size, void *data)
{
    efi_status status = sim_get_variable(name, vendor, attributes, size, data);
    // A null data pointer marks the size query. Only the reported size is changed; the status
    // stays the one the simulator gave.
    if (!data)
        *size = claimed_size;
    return status;
}

// A read that succeeds but reports more bytes than it was given room for.
efi_status overlong_read(const CHAR16 *name, const EFI_GUID *vendor, UINT32 *attributes, UINTN *size, void *data)
{
    efi_status status = sim_get_variable(name, vendor, attributes, size, data);
    // A size query and a failed read pass unchanged. A 16-byte variable is read correctly and then
    // reported as 24 bytes.
    if (data && status.ok())
        *size += 8;
    return status;
}

efi_status recording_allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void **buffer)
{
    // Recorded before the call is passed on, so that refused requests are seen too.
    pool_requests.push_back(size);
    return sim_allocate_pool(type, size, buffer);
}

// Ignores which protocol is asked for, so each lookup succeeds with a null interface.
efi_status locate_without_interface(const EFI_GUID *, void *, void **interface)
{
    *interface = nullptr;
    return EFI_SUCCESS;
}

// The reservation is 4 + 32 + the claimed size. Were the sum to wrap, a tiny buffer would be
// allocated for a huge variable; instead it has to stop at UINT64_MAX, a request the allocator
// refuses.
TEST(RandomSeedReserve, SaturatesInsteadOfWrapping)
{
    seed_fixture f;
    sim_firmware &fw = f.fw;
    fw.install_rng();
    // The variable must exist for the size query to find it; its real 4 bytes are hidden behind
    // claimed_size.
    fw.set_variable(VARIABLE, QUARN_EFI_SEED_TABLE_GUID, NV_BS_RT, pattern(4, 1));
    sim_get_variable = fw.table()->RuntimeServices->GetVariable;
    sim_allocate_pool = fw.table()->BootServices->AllocatePool;
    fw.table()->RuntimeServices->GetVariable = huge_size_query;
    fw.table()->BootServices->AllocatePool = recording_allocate_pool;
    // UINT64_MAX - 3 is the smallest claim that wraps with the 4-byte size field alone, and
    // UINT64_MAX - 35 the smallest that wraps once the generator's 32 bytes are added. The same
    // firmware serves all three rounds, so the requests and the console are cleared each time.
    for (UINTN claimed : {UINT64_MAX - 3, UINT64_MAX - 35, UINT64_MAX}) {
        SCOPED_TRACE(claimed);
        claimed_size = claimed;
        pool_requests.clear();
        fw.clear_console();
        EXPECT_EQ(publish_random_seed(), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(pool_requests, std::vector<UINTN>{UINT64_MAX});
        EXPECT_EQ(fw.console_text(), NO_MEMORY);
        // The variable is deleted only after it has been read, so a refused allocation must leave
        // it in the store.
        EXPECT_TRUE(fw.get_variable(VARIABLE, QUARN_EFI_SEED_TABLE_GUID, nullptr));
    }
}

TEST(RandomSeedVariable, ReadReportingMoreThanItsRoomCountsAsFailed)
{
    seed_fixture f;
    sim_firmware &fw = f.fw;
    fw.install_rng();
    fw.queue_random_bytes(RNG_BYTES);
    fw.set_variable(VARIABLE, QUARN_EFI_SEED_TABLE_GUID, NV_BS_RT, pattern(16, 0x40));
    sim_get_variable = fw.table()->RuntimeServices->GetVariable;
    fw.table()->RuntimeServices->GetVariable = overlong_read;

    // The call still succeeds, since the generator's 32 bytes are enough for a table.
    EXPECT_EQ(publish_random_seed(), EFI_SUCCESS);
    auto *table = static_cast<const uint8_t *>(fw.config_table(QUARN_EFI_SEED_TABLE_GUID));
    ASSERT_TRUE(table);
    uint32_t size = 0;
    std::memcpy(&size, table, 4);
    EXPECT_EQ(size, 32u);
    EXPECT_EQ(bytes(table + 4, table + 36), RNG_BYTES);
    // The 16 bytes did arrive in the buffer, behind the generator's, and have to be wiped because
    // they do not count.
    EXPECT_EQ(bytes(table + 36, table + 52), bytes(16, 0));
    EXPECT_TRUE(fw.get_variable(VARIABLE, QUARN_EFI_SEED_TABLE_GUID, nullptr));
    // Not even an attempt at deletion is made: a variable whose bytes were not used stays.
    EXPECT_EQ(fw.calls(service::SetVariable), 0u);
}

TEST(RandomSeedGenerator, FoundWithoutInterfaceIsNoSuccess)
{
    seed_fixture f;
    sim_firmware &fw = f.fw;
    fw.table()->BootServices->LocateProtocol = locate_without_interface;

    EXPECT_EQ(publish_random_seed(), EFI_NOT_FOUND);
    // With no source at all the call is quiet. Here the lookup reported success, so room was
    // reserved and the missing seed is worth a warning.
    EXPECT_EQ(fw.console_text(), NO_SEED);
    EXPECT_EQ(fw.config_table(QUARN_EFI_SEED_TABLE_GUID), nullptr);
    ASSERT_EQ(freed.size(), 1u);
    // The 32 bytes were reserved on the strength of the lookup's status; the buffer is freed with
    // nothing in it.
    EXPECT_EQ(freed[0].contents, bytes(4 + 32, 0));
}

}  // namespace
