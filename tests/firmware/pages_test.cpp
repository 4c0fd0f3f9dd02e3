// Page allocation in 64 KiB units: one over-sized request below a limit with the excess given back,
// the walk upward from a floor, and release by rounded size.
#include "firmware/pages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "options/switches.h"
#include "tests/sim/sim_firmware.h"

namespace {

using sim::service;
using sim::sim_firmware;

// Runs the page allocator against a simulated firmware that records what it is asked, so requests
// and releases can be compared with the pages still held. Allocation below a limit is checked as
// one enlarged request whose spare ends go back; allocation above a floor is checked as a search
// through a shaped memory map. Each test or table row starts with a new simulator, and tests that
// need exact addresses replace its memory map before allocating.
constexpr uint64_t page = EFI_PAGE_SIZE;

// One conventional region ending at `end`: top-down allocation puts the over-sized block at its top.
void single_region_ending_at(sim_firmware &fw, uint64_t end, uint64_t pages = 1024)
{
    // The simulator starts with a map of its own, which could otherwise supply the block from
    // another region.
    fw.clear_memory_map();
    fw.add_region(EfiConventionalMemory, end - pages * page, pages);
}

// One byte rounds up to 16 pages, and 15 more are requested because a 4 KiB aligned base can lie
// up to 15 pages short of the next 64 KiB boundary. In the last row the base is 0x42e000 - 0x1f000
// = 0x40f000, so 1 page in front and 14 behind are released.
TEST(AllocPagesBelow, KeepsOneAlignedGranuleAndGivesTheSpareBack)
{
    struct row {
        const char *name;
        uint64_t region_end;  // the firmware's base is region_end - 31 pages
        EFI_PHYSICAL_ADDRESS address;
        // Compared in order: the part in front is released first, and an empty part must cause no
        // release.
        std::vector<std::pair<uint64_t, uint64_t>> frees;  // (address, pages)
    } rows[] = {
        {"base already aligned: 15 pages behind", 0x41f000, 0x400000, {{0x410000, 15}}},
        {"base 4 KiB past a boundary: 15 in front", 0x420000, 0x410000, {{0x401000, 15}}},
        {"base 60 KiB past a boundary: 1 in front, 14 behind", 0x42e000, 0x410000,
         {{0x40f000, 1}, {0x420000, 14}}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        sim_firmware fw;
        single_region_ending_at(fw, r.region_end);
        EFI_PHYSICAL_ADDRESS address = 0;
        ASSERT_EQ(alloc_pages_below(1, &address, ~0ull), EFI_SUCCESS);
        EXPECT_EQ(address, r.address);

        ASSERT_EQ(fw.page_allocations_requested().size(), 1u);
        EXPECT_EQ(fw.page_allocations_requested()[0].type, AllocateMaxAddress);
        EXPECT_EQ(fw.page_allocations_requested()[0].memory_type, EfiLoaderData);
        EXPECT_EQ(fw.page_allocations_requested()[0].pages, 31u);
        std::vector<std::pair<uint64_t, uint64_t>> frees;
        for (const sim::page_request &f : fw.page_releases_requested())
            frees.push_back({f.address, f.pages});
        EXPECT_EQ(frees, r.frees);

        ASSERT_EQ(fw.allocated_pages().size(), 1u);
        EXPECT_EQ(fw.allocated_pages()[0].address, r.address);
        EXPECT_EQ(fw.allocated_pages()[0].pages, 16u);
    }
}

// The limit is the last usable byte, so it is cut to one below a 64 KiB boundary: 0x7FFFFFFE + 1
// rounds down to 0x7FFF0000, giving 0x7FFEFFFF, while 0x7FFFFFFF stays. Limits above 48 bits
// become 0xFFFFFFFFFFFF.
TEST(AllocPagesBelow, TheLimitGivenToTheFirmwareEndsOnABoundary)
{
    struct row {
        uint64_t highest, given;
    } rows[] = {
        {~0ull, 0xFFFFFFFFFFFF},
        {0x1000000000000, 0xFFFFFFFFFFFF},
        {0x7FFFFFFE, 0x7FFEFFFF},
        {0x7FFFFFFF, 0x7FFFFFFF},
        {0x10000, 0xFFFF},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.highest);
        sim_firmware fw;
        fw.clear_memory_map();
        fw.add_region(EfiConventionalMemory, 0, 64);
        EFI_PHYSICAL_ADDRESS address = 0;
        (void)alloc_pages_below(0x10000, &address, r.highest);
        // The status is ignored because only the request matters: 31 pages cannot fit at or below
        // 0xFFFF, for instance.
        ASSERT_EQ(fw.page_allocations_requested().size(), 1u);
        EXPECT_EQ(fw.page_allocations_requested()[0].address, r.given);
    }
}

TEST(AllocPagesBelow, StaysAtOrBelowTheLimitInWritableMemory)
{
    sim_firmware fw;
    // An inclusive limit, the last byte of the arena's first 64 MiB. The simulator's own map is
    // kept because the test writes to the block.
    uint64_t highest = sim_firmware::arena_base() + 0x3ffffff;
    EFI_PHYSICAL_ADDRESS address = 0;
    ASSERT_EQ(alloc_pages_below(0x30001, &address, highest), EFI_SUCCESS);
    EXPECT_EQ(address % 0x10000, 0u);
    EXPECT_LE(address + 0x40000 - 1, highest);
    ASSERT_EQ(fw.allocated_pages().size(), 1u);
    EXPECT_EQ(fw.allocated_pages()[0].pages, 0x40u);
    // Touches the last byte of the rounded block, since 0x30001 bytes become 0x40000; volatile
    // keeps the otherwise unused store.
    reinterpret_cast<volatile uint8_t *>(address)[0x3ffff] = 1;
}

// The firmware hands memory out with whatever it held: so does the sim, so that a missing
// fill shows in every build, not only where the allocator happens to fill.
TEST(AllocPagesBelow, HandsOutUnfilledMemory)
{
    sim_firmware fw;
    EFI_PHYSICAL_ADDRESS address = 0;
    ASSERT_EQ(alloc_pages_below(0x10000, &address, ~0ull), EFI_SUCCESS);
    void *pool = nullptr;
    ASSERT_EQ(fw.table()->BootServices->AllocatePool(EfiLoaderData, 0x3000, &pool), EFI_SUCCESS);

    const std::vector<uint8_t> unfilled(0x10000, sim::unfilled_pattern);
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(address), unfilled.data(), 0x10000), 0);
    EXPECT_EQ(std::memcmp(pool, unfilled.data(), 0x3000), 0);
}

// The spare is one page less than the alignment: 0x200000 / 0x1000 - 1 = 511. The 895-page block
// ending at 0x1234000 starts at 0xeb5000, so the aligned base is 0x1000000, with 331 pages in
// front and 180 behind to release.
TEST(AllocAlignedPagesBelow, LargeAlignmentCostsOneRequestAndAtMostTwoReleases)
{
    sim_firmware fw;
    single_region_ending_at(fw, 0x1234000, 0x1000);
    EFI_PHYSICAL_ADDRESS address = 0;
    ASSERT_EQ(alloc_aligned_pages_below(0x180000, &address, ~0ull, 0x200000, EfiLoaderCode), EFI_SUCCESS);
    EXPECT_EQ(address % 0x200000, 0u);
    EXPECT_EQ(fw.page_allocations_requested().at(0).pages, 0x180u + 511);
    EXPECT_LE(fw.page_releases_requested().size(), 2u);
    ASSERT_EQ(fw.allocated_pages().size(), 1u);
    EXPECT_EQ(fw.allocated_pages()[0].address, address);
    EXPECT_EQ(fw.allocated_pages()[0].pages, 0x180u);
    EXPECT_EQ(fw.allocated_pages()[0].type, EfiLoaderCode);
}

// An alignment under 64 KiB is raised to it, so the request is again 16 + 15 pages.
TEST(AllocAlignedPagesBelow, SmallAlignmentCountsAsOneGranule)
{
    sim_firmware fw;
    EFI_PHYSICAL_ADDRESS address = 0;
    ASSERT_EQ(alloc_aligned_pages_below(0x1000, &address, ~0ull, 0x1000, EfiLoaderData), EFI_SUCCESS);
    EXPECT_EQ(fw.page_allocations_requested().at(0).pages, 31u);
    EXPECT_EQ(address % 0x10000, 0u);
    EXPECT_EQ(fw.allocated_pages().at(0).pages, 16u);
}

TEST(AllocPagesBelow, FirmwareRefusalComesBackUnchanged)
{
    for (EFI_STATUS refusal : {EFI_OUT_OF_RESOURCES, EFI_NOT_FOUND, EFI_INVALID_PARAMETER}) {
        SCOPED_TRACE(refusal);
        sim_firmware fw;
        fw.fail(service::AllocatePages, refusal);
        // A non-zero start value, so that a write to the output on failure shows.
        EFI_PHYSICAL_ADDRESS address = 0xabc0000;
        EXPECT_EQ(alloc_pages_below(0x10000, &address, ~0ull), refusal);
        EXPECT_EQ(address, 0xabc0000u);
        EXPECT_EQ(fw.calls(service::FreePages), 0u);
        EXPECT_TRUE(fw.allocated_pages().empty());
    }
}

// A limit below the first alignment boundary leaves no room; it must not wrap to "anywhere".
TEST(AllocPagesBelow, ALimitBelowTheFirstBoundaryFindsNoRoom)
{
    sim_firmware fw;
    EFI_PHYSICAL_ADDRESS address = 0;
    // 0xFFFE + 1 rounds down to 0, and one less would wrap to the highest address, so the refusal
    // must come before any firmware call.
    EXPECT_EQ(alloc_pages_below(1, &address, 0xFFFE), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw.calls(service::AllocatePages), 0u);
}

// Release takes the caller's byte size and rounds it as allocation did, so the two must keep the
// same rounding: 95,960 bytes need two 64 KiB units, hence 32 pages.
TEST(FreePageAllocation, ReleasesTheRoundedSize)
{
    struct row {
        uint64_t size, pages;
    } rows[] = {{1, 16}, {0x10000, 16}, {0x10001, 32}, {95'960, 32}, {0x200000, 512}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.size);
        sim_firmware fw;
        EFI_PHYSICAL_ADDRESS address = 0;
        ASSERT_EQ(alloc_pages_below(r.size, &address, ~0ull), EFI_SUCCESS);
        free_page_allocation(r.size, address);
        ASSERT_FALSE(fw.page_releases_requested().empty());
        // Allocation may already have released spare pages, so the release under test is the last
        // one recorded.
        EXPECT_EQ(fw.page_releases_requested().back().address, address);
        EXPECT_EQ(fw.page_releases_requested().back().pages, r.pages);
        EXPECT_TRUE(fw.allocated_pages().empty());
        EXPECT_EQ(fw.bad_frees(), 0u);
    }
}

// A size within one granule of 2^64 would round to almost nothing: it is refused before the
// firmware is asked, and its release frees nothing. The largest size that rounds still reaches
// the firmware.
TEST(PageSizes, SizesThatCannotBeRoundedReachNoFirmware)
{
    for (uint64_t size : {0xFFFFFFFFFFFF0001ull, ~0ull}) {
        SCOPED_TRACE(size);
        sim_firmware fw;
        EFI_PHYSICAL_ADDRESS address = 0xabc0000;
        EXPECT_EQ(alloc_pages_below(size, &address, ~0ull), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(alloc_aligned_pages_below(size, &address, ~0ull, 0x200000, EfiLoaderCode), EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(alloc_pages_above(size, 0, &address, 0), EFI_OUT_OF_RESOURCES);
        free_page_allocation(size, 0x400000);
        EXPECT_EQ(address, 0xabc0000u);
        // The whole log must be empty, so the upward search may not even fetch the memory map for
        // such a size.
        EXPECT_TRUE(fw.call_log().empty());
    }
    // This size is already a multiple of 64 KiB and rounds to itself. Nothing was allocated at
    // 0x400000, so only the recorded request is checked.
    sim_firmware fw;
    free_page_allocation(0xFFFFFFFFFFFF0000ull, 0x400000);
    ASSERT_EQ(fw.page_releases_requested().size(), 1u);
    EXPECT_EQ(fw.page_releases_requested()[0].pages, 0xFFFFFFFFFFFF0000ull / page);
}

TEST(FreePageAllocation, SizeZeroMakesNoCall)
{
    sim_firmware fw;
    free_page_allocation(0, 0x400000);
    EXPECT_EQ(fw.calls(service::FreePages), 0u);
}

// A map for the upward walk: what it skips, and where it lands.
void shape_upward_map(sim_firmware &fw)
{
    // Descriptors are added in ascending order, so the first one accepted is also the lowest. The
    // 64-page regions could hold the smaller requests, so they are passed over for their
    // attributes or type, not their size.
    fw.clear_memory_map();
    fw.add_region(EfiConventionalMemory, 0, 0);  // covers nothing
    fw.add_region(EfiConventionalMemory, 0x100000, 64, EFI_MEMORY_WB | EFI_MEMORY_HOT_PLUGGABLE);
    fw.add_region(EfiConventionalMemory, 0x200000, 64, EFI_MEMORY_WB | EFI_MEMORY_SP);
    fw.add_region(EfiBootServicesData, 0x300000, 64);
    fw.add_region(EfiConventionalMemory, 0x400000, 40);  // 160 KiB: 0x400000-0x428000
    fw.add_region(EfiConventionalMemory, 0x500000, 256);
}

// The floor is rounded up to the alignment, and the rounded size must still fit behind it. Floor
// 0x408001 gives 0x410000; from floor 0x410000 a 0x20000-byte block would end at 0x430000, past
// 0x428000, so the walk goes on to 0x500000.
TEST(AllocPagesAbove, TakesTheLowestFitOfTheFirstUsableDescriptor)
{
    struct row {
        const char *name;
        uint64_t size, alignment, lowest;
        uint8_t no_soft_reserve;
        EFI_STATUS fail_first_allocation;
        EFI_STATUS status;
        EFI_PHYSICAL_ADDRESS address;
    } rows[] = {
        {"hot-pluggable and soft-reserved memory skipped", 0x20000, 0, 0, 0, 0, EFI_SUCCESS, 0x400000},
        {"soft-reserved memory used when not honoured", 0x20000, 0, 0, 1, 0, EFI_SUCCESS, 0x200000},
        {"the floor inside a descriptor, rounded up", 0x10000, 0x10000, 0x408001, 0, 0, EFI_SUCCESS, 0x410000},
        {"no room left above the floor: next descriptor", 0x20000, 0, 0x410000, 0, 0, EFI_SUCCESS, 0x500000},
        {"alignment larger than the descriptor's start", 0x10000, 0x80000, 0x400001, 0, 0, EFI_SUCCESS, 0x500000},
        {"a refused allocation moves on", 0x10000, 0, 0, 0, EFI_NOT_FOUND, EFI_SUCCESS, 0x500000},
        {"nothing large enough", 0x200000, 0, 0, 0, 0, EFI_NOT_FOUND, 0},
        {"above everything", 0x10000, 0, 0x600000, 0, 0, EFI_NOT_FOUND, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        sim_firmware fw;
        shape_upward_map(fw);
        // Set for each row, so that the value 1 of one row does not carry over into the next.
        no_soft_reserve = r.no_soft_reserve;
        if (r.fail_first_allocation)
            fw.fail(service::AllocatePages, r.fail_first_allocation);
        EFI_PHYSICAL_ADDRESS address = 0;
        EXPECT_EQ(alloc_pages_above(r.size, r.alignment, &address, r.lowest), r.status);
        EXPECT_EQ(address, r.address);
        EXPECT_TRUE(fw.allocated_pool().empty());  // the map copy is freed in every case
        // The walk picks the address itself and asks for exactly that one, so no spare pages are
        // needed.
        for (const sim::page_request &request : fw.page_allocations_requested()) {
            EXPECT_EQ(request.type, AllocateAddress);
            EXPECT_EQ(request.memory_type, EfiLoaderData);
        }
        if (r.status == EFI_SUCCESS) {
            ASSERT_EQ(fw.allocated_pages().size(), 1u);
            EXPECT_EQ(fw.allocated_pages()[0].address, r.address);
            EXPECT_EQ(fw.allocated_pages()[0].pages, ((r.size + 0xffff) & ~0xffffull) / page);
        }
    }
}

// The map copy lives in pool memory, so refusing AllocatePool makes reading the map fail before
// any page is requested.
TEST(AllocPagesAbove, AMapFailureIsReturned)
{
    sim_firmware fw;
    fw.fail(service::AllocatePool, EFI_OUT_OF_RESOURCES);
    EFI_PHYSICAL_ADDRESS address = 0;
    EXPECT_EQ(alloc_pages_above(0x10000, 0, &address, 0), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw.calls(service::AllocatePages), 0u);
}

}  // namespace
