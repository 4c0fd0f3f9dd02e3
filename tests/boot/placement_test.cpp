// Randomised placement: which slot a seed picks, which memory counts, and that the private
// map copy never outlives the call. The regions here mostly lie outside the sim's arena: only
// the allocation arithmetic is checked, nothing is written there.
#include <gtest/gtest.h>

#include <vector>

#include "boot/placement.h"
#include "firmware/pages.h"
#include "options/switches.h"
#include "tests/sim/sim_firmware.h"

namespace {

// Runs alloc_pages_at_random against a simulated firmware whose memory map each test lays out
// itself. Most of the checking is table-driven: a row's regions go through shape() into the sim,
// the call runs with the row's limits and seed, and the returned address is compared with the row
// and with the sim's own record of page and pool allocations. The remaining tests inject an
// oversized request, a wider descriptor stride or a failing firmware service. Two pieces of state
// outlast a row, the fixture's sim and the global no_soft_reserve, so both have to be set before
// each call in the table loop.
constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;
constexpr uint64_t GiB = 1024 * MiB;
constexpr uint64_t PAGE = 4096;
// Exactly 1381 units of 64 KiB, so rounding the size up leaves it unchanged. In a 256 MiB region
// of 4096 units that gives 4096 - 1381 + 1 = 2716 possible starts.
constexpr uint64_t CARRIED_IMAGE_SIZE = 90505216;  // 0x05650000
constexpr uint32_t LAST_SEED = 0xFFFFFFFF;
// A value no row expects as its address, so a write to the output on a failing path shows up, even
// a write of 0.
constexpr EFI_PHYSICAL_ADDRESS UNTOUCHED = 0xDEAD0000;

struct region {
    EFI_MEMORY_TYPE type;
    EFI_PHYSICAL_ADDRESS start;
    // Divided by PAGE in shape(), which drops a remainder, so a size has to be a multiple of 4 KiB
    // to reach the map whole. Zero is allowed and gives a descriptor of no pages.
    uint64_t bytes;
    uint64_t attribute;
};

constexpr uint64_t WB = EFI_MEMORY_WB;
constexpr uint64_t RELIABLE = EFI_MEMORY_WB | EFI_MEMORY_MORE_RELIABLE;
constexpr uint64_t HOT_PLUG = EFI_MEMORY_WB | EFI_MEMORY_HOT_PLUGGABLE;
constexpr uint64_t SOFT_RESERVED = EFI_MEMORY_WB | EFI_MEMORY_SP;

// One call and its expected result. The expected addresses are written out by hand rather than
// computed with the formula under test, so an error in the slot arithmetic cannot cancel itself
// out.
struct placement_case {
    const char *name;
    std::vector<region> map;
    uint64_t size;
    uint64_t align;
    // Acts as a fraction of 2^32: the expected slot is seed * slots / 2^32, rounded down. With 8
    // slots, 0xA0000000 gives slot 5, and all ones gives slot 7, never 8.
    uint32_t seed;
    // Zero does not permit address 0: the search then starts at the alignment.
    uint64_t min;
    // The last byte the image may occupy, not the first one beyond it. With 256 MiB - 1, a 64 MiB
    // image may still start at 192 MiB.
    uint64_t max;
    uint8_t no_soft_reserve;
    EFI_STATUS status;
    EFI_PHYSICAL_ADDRESS address;  // expected on success
};

// GoogleTest builds a new fixture, and so a new sim, for each TEST_F, but the rows looped over
// inside one test share it.
class placement : public ::testing::Test {
protected:
    // Replaces the sim's map instead of adding to it, so that no region from the sim's defaults or
    // from the previous row can contribute slots. The order of the list matters, because slots are
    // numbered in map order.
    void shape(const std::vector<region> &map)
    {
        sim.clear_memory_map();
        for (const region &r : map)
            sim.add_region(r.type, r.start, r.bytes / PAGE, r.attribute);
    }

    sim::sim_firmware sim;
};

// The 256 MiB region of the worked example, on a 2 MiB boundary well above min.
const region worked_region = {EfiConventionalMemory, 0x80000000, 256 * MiB, WB};

// Many rows use the last seed because it exposes a region wrongly counted or left out. With 4 MiB
// at 1 GiB and 4 MiB soft-reserved at 2 GiB, 1 MiB slots give 1 GiB + 3 MiB if only the first
// region counts, and 2 GiB + 3 MiB if both do. In the final row, a 1 MiB image at 1 GiB + 8 MiB
// would end on byte 1 GiB + 9 MiB - 1, one past max, so no slot is left.
const placement_case cases[] = {
    // 2716 slots at 64 KiB: all ones takes slot 2715, half-way slot 1358.
    {"worked example, 64 KiB, last slot", {worked_region}, CARRIED_IMAGE_SIZE, 64 * KiB, LAST_SEED, 0, ALLOC_CEILING,
     0, EFI_SUCCESS, 0x80000000 + 2715 * 64 * KiB},
    {"worked example, 64 KiB, middle slot", {worked_region}, CARRIED_IMAGE_SIZE, 64 * KiB, 0x80000000, 0,
     ALLOC_CEILING, 0, EFI_SUCCESS, 0x80000000 + 1358 * 64 * KiB},
    // 85 slots at 2 MiB.
    {"worked example, 2 MiB, last slot", {worked_region}, CARRIED_IMAGE_SIZE, 2 * MiB, LAST_SEED, 0, ALLOC_CEILING, 0,
     EFI_SUCCESS, 0x80000000 + 168 * MiB},
    {"worked example, 2 MiB, slot 42", {worked_region}, CARRIED_IMAGE_SIZE, 2 * MiB, 0x80000000, 0, ALLOC_CEILING, 0,
     EFI_SUCCESS, 0x80000000 + 84 * MiB},
    {"worked example, seed 0 takes the first slot", {worked_region}, CARRIED_IMAGE_SIZE, 2 * MiB, 0, 0,
     ALLOC_CEILING, 0, EFI_SUCCESS, 0x80000000},

    // Slots are counted across descriptors in map order.
    {"seed 0 over two regions", {{EfiConventionalMemory, 1 * GiB, 4 * MiB, WB}, {EfiConventionalMemory, 2 * GiB, 4 * MiB, WB}},
     1 * MiB, 1 * MiB, 0, 0, ALLOC_CEILING, 0, EFI_SUCCESS, 1 * GiB},
    {"last seed over two regions takes the last region's top slot",
     {{EfiConventionalMemory, 1 * GiB, 4 * MiB, WB}, {EfiConventionalMemory, 2 * GiB, 4 * MiB, WB}}, 1 * MiB, 1 * MiB,
     LAST_SEED, 0, ALLOC_CEILING, 0, EFI_SUCCESS, 2 * GiB + 3 * MiB},
    // 8 slots in all: seed 5/8 of the way is the second region's second slot.
    {"a middle seed crosses into the next region",
     {{EfiConventionalMemory, 1 * GiB, 4 * MiB, WB}, {EfiConventionalMemory, 2 * GiB, 4 * MiB, WB}}, 1 * MiB, 1 * MiB,
     0xA0000000, 0, ALLOC_CEILING, 0, EFI_SUCCESS, 2 * GiB + 1 * MiB},
    {"other memory types hold no slot",
     {{EfiLoaderData, 1 * GiB, 4 * MiB, WB}, {EfiBootServicesData, 2 * GiB, 4 * MiB, WB},
      {EfiConventionalMemory, 3 * GiB, 1 * MiB, WB}, {EfiRuntimeServicesData, 4 * GiB, 4 * MiB, WB}},
     1 * MiB, 1 * MiB, LAST_SEED, 0, ALLOC_CEILING, 0, EFI_SUCCESS, 3 * GiB},

    // More-reliable memory wins whenever it has a slot, however much else there is.
    {"reliable memory preferred, seed 0",
     {{EfiConventionalMemory, 1 * GiB, 512 * MiB, WB}, {EfiConventionalMemory, 2 * GiB, 1 * MiB, RELIABLE},
      {EfiConventionalMemory, 3 * GiB, 512 * MiB, WB}},
     1 * MiB, 1 * MiB, 0, 0, ALLOC_CEILING, 0, EFI_SUCCESS, 2 * GiB},
    {"reliable memory preferred, last seed",
     {{EfiConventionalMemory, 1 * GiB, 512 * MiB, WB}, {EfiConventionalMemory, 2 * GiB, 1 * MiB, RELIABLE},
      {EfiConventionalMemory, 3 * GiB, 512 * MiB, WB}},
     1 * MiB, 1 * MiB, LAST_SEED, 0, ALLOC_CEILING, 0, EFI_SUCCESS, 2 * GiB},
    {"reliable memory too small for the image gives way",
     {{EfiConventionalMemory, 1 * GiB, 4 * MiB, WB}, {EfiConventionalMemory, 2 * GiB, 512 * KiB, RELIABLE}}, 1 * MiB,
     1 * MiB, LAST_SEED, 0, ALLOC_CEILING, 0, EFI_SUCCESS, 1 * GiB + 3 * MiB},

    // Hot-pluggable memory never; soft-reserved memory only with "nosoftreserve".
    {"hot-pluggable memory skipped",
     {{EfiConventionalMemory, 1 * GiB, 4 * MiB, WB}, {EfiConventionalMemory, 2 * GiB, 4 * MiB, HOT_PLUG}}, 1 * MiB,
     1 * MiB, LAST_SEED, 0, ALLOC_CEILING, 0, EFI_SUCCESS, 1 * GiB + 3 * MiB},
    {"hot-pluggable memory skipped also without soft reservation",
     {{EfiConventionalMemory, 2 * GiB, 4 * MiB, HOT_PLUG}}, 1 * MiB, 1 * MiB, LAST_SEED, 0, ALLOC_CEILING, 1,
     EFI_OUT_OF_RESOURCES, 0},
    {"soft-reserved memory skipped",
     {{EfiConventionalMemory, 1 * GiB, 4 * MiB, WB}, {EfiConventionalMemory, 2 * GiB, 4 * MiB, SOFT_RESERVED}},
     1 * MiB, 1 * MiB, LAST_SEED, 0, ALLOC_CEILING, 0, EFI_SUCCESS, 1 * GiB + 3 * MiB},
    {"soft-reserved memory used with nosoftreserve",
     {{EfiConventionalMemory, 1 * GiB, 4 * MiB, WB}, {EfiConventionalMemory, 2 * GiB, 4 * MiB, SOFT_RESERVED}},
     1 * MiB, 1 * MiB, LAST_SEED, 0, ALLOC_CEILING, 1, EFI_SUCCESS, 2 * GiB + 3 * MiB},

    // Alignment, min and max.
    {"min 0 becomes the alignment, never address 0", {{EfiConventionalMemory, 0, 16 * MiB, WB}}, 1 * MiB, 2 * MiB, 0,
     0, ALLOC_CEILING, 0, EFI_SUCCESS, 2 * MiB},
    {"an alignment below 64 KiB is raised", {{EfiConventionalMemory, 0x1000, 16 * MiB, WB}}, 64 * KiB, 4 * KiB, 0, 0,
     ALLOC_CEILING, 0, EFI_SUCCESS, 64 * KiB},
    {"an unaligned region start is rounded up", {{EfiConventionalMemory, 1 * GiB + 4 * KiB, 16 * MiB, WB}}, 1 * MiB,
     1 * MiB, 0, 0, ALLOC_CEILING, 0, EFI_SUCCESS, 1 * GiB + 1 * MiB},
    {"min above the region start", {{EfiConventionalMemory, 1 * GiB, 16 * MiB, WB}}, 1 * MiB, 1 * MiB, 0,
     1 * GiB + 5 * MiB, ALLOC_CEILING, 0, EFI_SUCCESS, 1 * GiB + 5 * MiB},
    {"the region end is capped at max", {{EfiConventionalMemory, 0, 1 * GiB, WB}}, 64 * MiB, 64 * KiB, LAST_SEED, 0,
     256 * MiB - 1, 0, EFI_SUCCESS, 192 * MiB},
    {"the size is rounded up to 64 KiB before fitting", {{EfiConventionalMemory, 1 * GiB, 1 * MiB, WB}}, 1,
     64 * KiB, LAST_SEED, 0, ALLOC_CEILING, 0, EFI_SUCCESS, 1 * GiB + 1 * MiB - 64 * KiB},

    // A descriptor of no pages covers nothing, also at address 0 where its end would wrap.
    {"a descriptor of no pages holds no slot",
     {{EfiConventionalMemory, 0, 0, WB}, {EfiConventionalMemory, 1 * GiB, 4 * MiB, WB}}, 1 * MiB, 1 * MiB, LAST_SEED, 0,
     ALLOC_CEILING, 0, EFI_SUCCESS, 1 * GiB + 3 * MiB},
    {"a descriptor of no pages alone", {{EfiConventionalMemory, 0, 0, WB}}, 64 * KiB, 64 * KiB, 0, 0, ALLOC_CEILING, 0,
     EFI_OUT_OF_RESOURCES, 0},

    // No slot anywhere.
    {"no conventional memory", {{EfiLoaderData, 1 * GiB, 4 * MiB, WB}, {EfiBootServicesCode, 2 * GiB, 4 * MiB, WB}},
     1 * MiB, 64 * KiB, 0, 0, ALLOC_CEILING, 0, EFI_OUT_OF_RESOURCES, 0},
    {"usable end below the image size", {{EfiConventionalMemory, 0, 512 * KiB, WB}}, 1 * MiB, 64 * KiB, 0, 0,
     ALLOC_CEILING, 0, EFI_OUT_OF_RESOURCES, 0},
    {"too small once the start is rounded up", {{EfiConventionalMemory, 1 * GiB + 4 * KiB, 64 * KiB, WB}}, 64 * KiB,
     64 * KiB, 0, 0, ALLOC_CEILING, 0, EFI_OUT_OF_RESOURCES, 0},
    {"nothing fits between min and max", {{EfiConventionalMemory, 1 * GiB, 16 * MiB, WB}}, 1 * MiB, 1 * MiB, 0,
     1 * GiB + 8 * MiB, 1 * GiB + 9 * MiB - 2, 0, EFI_OUT_OF_RESOURCES, 0},
};

TEST_F(placement, picks_the_expected_slot)
{
    for (const placement_case &c : cases) {
        SCOPED_TRACE(c.name);
        shape(c.map);
        // Set for every row, since the switch is global and would otherwise carry over from the
        // row before.
        no_soft_reserve = c.no_soft_reserve;

        EFI_PHYSICAL_ADDRESS address = UNTOUCHED;
        efi_status status = alloc_pages_at_random(c.size, c.align, &address, c.seed, EfiLoaderCode, c.min, c.max);

        EXPECT_EQ(status.code, c.status);
        // Checked ahead of the status branch, so it covers the rows that find no slot as well as
        // those that succeed.
        EXPECT_TRUE(sim.allocated_pool().empty()) << "the map copy must be freed";
        // Nothing in this loop frees pages, so the counts below rely on shape() leaving no
        // allocation from the previous row in the sim.
        std::vector<sim::page_allocation> pages = sim.allocated_pages();
        if (c.status != EFI_SUCCESS) {
            EXPECT_EQ(address, UNTOUCHED);
            EXPECT_TRUE(pages.empty());
            continue;
        }
        EXPECT_EQ(address, c.address);
        // An assertion rather than an expectation, because pages[0] is read next and must exist. A
        // failure here ends the whole test, leaving later rows unrun.
        ASSERT_EQ(pages.size(), 1u);
        EXPECT_EQ(pages[0].address, c.address);
        // The size is rounded up to 64 KiB units of 16 pages each: a size of 1 takes 16 pages, and
        // the carried image takes 1381 * 16 = 22096.
        EXPECT_EQ(pages[0].pages, (c.size + 64 * KiB - 1) / (64 * KiB) * 16);
        EXPECT_EQ(pages[0].type, EfiLoaderCode);
        // The firmware's map is never the one that carries the slot counts.
        for (const EFI_MEMORY_DESCRIPTOR &descriptor : sim.memory_map())
            EXPECT_EQ(descriptor.VirtualStart, 0u);
    }
}

// A size within 64 KiB of 2^64 cannot be rounded: refused before any firmware call.
TEST_F(placement, refuses_a_size_that_cannot_be_rounded)
{
    shape({worked_region});
    // The first value is the smallest that overflows: adding 0xFFFF to it gives exactly 2^64,
    // which wraps to 0, and an image of size 0 would seem to fit. One less is already a multiple
    // of 64 KiB.
    for (uint64_t size : {0xFFFFFFFFFFFF0001ull, ~0ull}) {
        EFI_PHYSICAL_ADDRESS address = UNTOUCHED;
        efi_status status = alloc_pages_at_random(size, 64 * KiB, &address, 0, EfiLoaderCode, 0, ALLOC_CEILING);
        EXPECT_EQ(status.code, EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(address, UNTOUCHED);
    }
    EXPECT_TRUE(sim.call_log().empty());
}

// The descriptors are walked at the firmware's stride, not at the size of the record.
TEST_F(placement, walks_the_map_at_the_firmware_descriptor_size)
{
    // The two usable regions hold 4 slots each, so the last seed must reach slot 7, in the last
    // descriptor. Stepping by the 40-byte record instead of 48 would misread every descriptor
    // after the first.
    shape({{EfiLoaderData, 1 * GiB, 4 * MiB, WB},
           {EfiConventionalMemory, 2 * GiB, 4 * MiB, WB},
           {EfiConventionalMemory, 3 * GiB, 4 * MiB, HOT_PLUG},
           {EfiConventionalMemory, 4 * GiB, 4 * MiB, WB}});
    sim.set_descriptor_size(48);

    EFI_PHYSICAL_ADDRESS address = UNTOUCHED;
    ASSERT_TRUE(alloc_pages_at_random(1 * MiB, 1 * MiB, &address, LAST_SEED, EfiLoaderCode, 0, ALLOC_CEILING).ok());
    EXPECT_EQ(address, 4 * GiB + 3 * MiB);
    EXPECT_TRUE(sim.allocated_pool().empty());
}

// A refusal of the chosen address is the answer: no second choice, nothing kept.
TEST_F(placement, passes_a_refused_allocation_through)
{
    shape({worked_region});
    // The region has plenty of other slots, so a retry elsewhere would be possible; the call count
    // of one below shows that none is made.
    sim.fail(sim::service::AllocatePages, EFI_NOT_FOUND);

    EFI_PHYSICAL_ADDRESS address = UNTOUCHED;
    efi_status status = alloc_pages_at_random(CARRIED_IMAGE_SIZE, 64 * KiB, &address, 0, EfiLoaderCode, 0,
                                              ALLOC_CEILING);

    EXPECT_EQ(status.code, EFI_NOT_FOUND);
    EXPECT_EQ(address, UNTOUCHED);
    EXPECT_EQ(sim.calls(sim::service::AllocatePages), 1u);
    EXPECT_TRUE(sim.allocated_pages().empty());
    EXPECT_TRUE(sim.allocated_pool().empty());
}

// Without a map there is nothing to choose from, and nothing is allocated.
TEST_F(placement, passes_a_failed_map_fetch_through)
{
    shape({worked_region});
    // Failing the second call rather than the first means the size is already known and a buffer
    // for the map is in hand, so the empty pool at the end shows that the error path frees it.
    sim.fail(sim::service::GetMemoryMap, EFI_DEVICE_ERROR, 2);  // the fill after the size probe

    EFI_PHYSICAL_ADDRESS address = UNTOUCHED;
    efi_status status = alloc_pages_at_random(CARRIED_IMAGE_SIZE, 64 * KiB, &address, 0, EfiLoaderCode, 0,
                                              ALLOC_CEILING);

    EXPECT_EQ(status.code, EFI_DEVICE_ERROR);
    EXPECT_EQ(address, UNTOUCHED);
    EXPECT_EQ(sim.calls(sim::service::AllocatePages), 0u);
    EXPECT_TRUE(sim.allocated_pages().empty());
    EXPECT_TRUE(sim.allocated_pool().empty());
}

}  // namespace
