// The runtime virtual map: its buffer, the layout of the runtime regions, the bound on the
// buffer, and what SetVirtualAddressMap and the kernel receive.
#include <gtest/gtest.h>

#include <cstring>

#include "boot/handoff.h"
#include "boot/virtual_map.h"
#include "firmware/guards.h"
#include "firmware/kernel_tables.h"
#include "firmware/memory_map.h"
#include "options/switches.h"
#include "tests/boot/handoff_test_support.h"

using namespace handoff_test;

namespace {

constexpr uint64_t KiB = 0x400, MiB = 0x100000, GiB = 0x40000000;
constexpr uint64_t runtime = EFI_MEMORY_RUNTIME | EFI_MEMORY_WB;
constexpr uint64_t desc_size = 48;

struct region {
    uint32_t type;
    uint64_t start;
    uint64_t pages;
    uint64_t attribute;
};

// The worked example's runtime regions, in map order, with the virtual address each gets.
const region worked_example[] = {
    {EfiRuntimeServicesCode, 2 * GiB + 76 * KiB, 5, runtime},
    {EfiRuntimeServicesData, 2 * GiB + 2 * MiB, 512, runtime},
    {EfiRuntimeServicesCode, 2 * GiB + 4 * MiB + 52 * KiB, 3, runtime},
    {EfiRuntimeServicesData, 2 * GiB + 8 * MiB, 16, runtime},
};
const uint64_t worked_virtual[] = {512 * MiB + 12 * KiB, 514 * MiB, 516 * MiB + 52 * KiB, 516 * MiB + 64 * KiB};

// A map in host memory at a 48-byte stride; the 8 bytes behind each descriptor carry its index
// so a copy of the whole stride can be told apart from a copy of 40 bytes.
struct test_map {
    std::vector<uint8_t> bytes;
    explicit test_map(const std::vector<region> &regions) : bytes(regions.size() * desc_size)
    {
        for (size_t i = 0; i < regions.size(); i++) {
            EFI_MEMORY_DESCRIPTOR d = {regions[i].type, 0, regions[i].start, 0x1234, regions[i].pages,
                                       regions[i].attribute};
            std::memcpy(&bytes[i * desc_size], &d, sizeof d);
            std::memset(&bytes[i * desc_size + sizeof d], int(0xA0 + i), desc_size - sizeof d);
        }
    }
    EFI_MEMORY_DESCRIPTOR *first() { return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(bytes.data()); }
    EFI_MEMORY_DESCRIPTOR at(size_t i) const
    {
        EFI_MEMORY_DESCRIPTOR d;
        std::memcpy(&d, &bytes[i * desc_size], sizeof d);
        return d;
    }
};

// The worked example with two regions without EFI_MEMORY_RUNTIME between its rows.
std::vector<region> example_map()
{
    return {{EfiConventionalMemory, 1 * GiB, 0x1000, EFI_MEMORY_WB}, worked_example[0], worked_example[1],
            {EfiMemoryMappedIO, 2 * GiB + 6 * MiB, 16, EFI_MEMORY_UC}, worked_example[2], worked_example[3]};
}
const size_t example_runtime_rows[] = {1, 2, 4, 5};

class virtual_map_test : public ::testing::Test {
protected:
    sim::sim_firmware firmware;
};

TEST_F(virtual_map_test, RuntimeRegionsArePackedAbove512MiBAndCopiedAtTheMapsStride)
{
    test_map map(example_map());
    std::vector<uint8_t> buffer(4 * desc_size);  // exactly the room the four need
    int32_t count = -1;

    ASSERT_TRUE(build_virtual_map(map.first(), map.bytes.size(), desc_size,
                                  reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer.data()), buffer.size(), &count));
    ASSERT_EQ(count, 4);
    for (size_t i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        size_t row = example_runtime_rows[i];
        EXPECT_EQ(map.at(row).VirtualStart, worked_virtual[i]);
        EXPECT_EQ(map.at(row).VirtualStart & 0xFFFF, map.at(row).PhysicalStart & 0xFFFF);
        EXPECT_EQ(0, std::memcmp(&buffer[i * desc_size], &map.bytes[row * desc_size], desc_size));
    }
    EXPECT_EQ(map.at(2).VirtualStart % (2 * MiB), 0u) << "a 2 MiB aligned region of 2 MiB keeps its alignment";
    EXPECT_EQ(map.at(0).VirtualStart, 0x1234u) << "regions without EFI_MEMORY_RUNTIME are left alone";
    EXPECT_EQ(map.at(3).VirtualStart, 0x1234u);
}

TEST_F(virtual_map_test, WithoutVirtualMapRuntimeRegionsKeepTheirPhysicalAddresses)
{
    no_virtual_map = 1;
    test_map map(example_map());
    int32_t count = -1;

    ASSERT_TRUE(build_virtual_map(map.first(), map.bytes.size(), desc_size, nullptr, 0, &count));
    EXPECT_EQ(count, 0);
    for (size_t row : example_runtime_rows)
        EXPECT_EQ(map.at(row).VirtualStart, map.at(row).PhysicalStart);
    EXPECT_EQ(map.at(3).VirtualStart, 0x1234u);

    count = -1;
    EXPECT_TRUE(build_virtual_map(map.first(), 0, desc_size, nullptr, 0, &count));
    EXPECT_EQ(count, 0) << "an empty map";
}

// The buffer is sized before the final map is taken; runtime regions that no longer fit make
// the build fail rather than write past the buffer.
TEST_F(virtual_map_test, BuildStopsAtTheBuffersCapacity)
{
    test_map map(example_map());
    std::vector<uint8_t> buffer(3 * desc_size);  // one descriptor short; a write past it is caught
    int32_t count = -1;

    EXPECT_FALSE(build_virtual_map(map.first(), map.bytes.size(), desc_size,
                                   reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer.data()), buffer.size(), &count));
    EXPECT_EQ(count, 3);
    EXPECT_EQ(0, std::memcmp(&buffer[2 * desc_size], &map.bytes[4 * desc_size], desc_size));
}

TEST_F(virtual_map_test, BufferIsSizedByTheFirmwaresMapSize)
{
    firmware.set_descriptor_size(desc_size);
    firmware.set_descriptor_version(2);
    struct {
        const char *name;
        sim::service fails;
        EFI_STATUS answer;
        EFI_STATUS status;
    } failures[] = {
        {"size query answers success", sim::service::GetMemoryMap, EFI_SUCCESS, EFI_LOAD_ERROR},
        {"size query fails", sim::service::GetMemoryMap, EFI_DEVICE_ERROR, EFI_LOAD_ERROR},
        {"pool refused", sim::service::AllocatePool, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES},
    };
    pool_guard buffer;
    uint64_t size = 0, reported_size = 0;
    uint32_t version = 0;
    for (auto &f : failures) {
        SCOPED_TRACE(f.name);
        firmware.fail(f.fails, f.answer);
        EXPECT_EQ(alloc_virtual_map_buffer(buffer, &size, &reported_size, &version).code, f.status);
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(buffer.get(), nullptr);
        EXPECT_TRUE(firmware.allocated_pool().empty());
    }

    ASSERT_EQ(alloc_virtual_map_buffer(buffer, &size, &reported_size, &version), EFI_SUCCESS);
    EXPECT_EQ(size, firmware.memory_map().size() * desc_size) << "no spare room";
    EXPECT_EQ(reported_size, desc_size);
    EXPECT_EQ(version, 2u);
    ASSERT_EQ(firmware.allocated_pool().size(), 1u);
    EXPECT_EQ(firmware.allocated_pool()[0].buffer, buffer.get());
    EXPECT_EQ(firmware.allocated_pool()[0].size, size);
    EXPECT_EQ(firmware.allocated_pool()[0].type, EfiLoaderData);
}

// ---- through the handoff -----------------------------------------------------------------------

// The arena as conventional memory, the worked example's runtime regions and an MMIO region.
class virtual_map_handoff : public virtual_map_test {
protected:
    void SetUp() override
    {
        firmware.clear_memory_map();
        firmware.add_region(EfiConventionalMemory, sim::sim_firmware::arena_base(),
                            sim::sim_firmware::arena_size() / EFI_PAGE_SIZE);
        firmware.set_descriptor_size(desc_size);
        no_virtual_map = 0;
    }

    void add_worked_example()
    {
        for (const region &r : worked_example)
            firmware.add_region(EFI_MEMORY_TYPE(r.type), r.start, r.pages, r.attribute);
        firmware.add_region(EfiMemoryMappedIO, 2 * GiB + 6 * MiB, 16, EFI_MEMORY_UC);
    }

    boot_outcome hand_over()
    {
        return run_boot([&] {
            return hand_over_to_kernel(firmware.image_handle(), &firmware.loaded_image(), 0x40000000, "").code;
        });
    }

    // The final map's descriptors as the kernel finds them.
    std::vector<EFI_MEMORY_DESCRIPTOR> final_map() const
    {
        auto *map = static_cast<mmap_record *>(firmware.config_table(QUARN_EFI_EXIT_MMAP_GUID));
        std::vector<EFI_MEMORY_DESCRIPTOR> descriptors;
        for (uint64_t i = 0; map && i < mmap_descriptor_count(map); i++)
            descriptors.push_back(*mmap_descriptor(map, i));
        return descriptors;
    }
};

TEST_F(virtual_map_handoff, FirmwareAndKernelReceiveTheWorkedExample)
{
    add_worked_example();
    boot_outcome outcome = hand_over();
    ASSERT_TRUE(outcome.entered);

    ASSERT_EQ(firmware.virtual_map_calls().size(), 1u);
    const sim::virtual_map_call &call = firmware.virtual_map_calls()[0];
    EXPECT_EQ(call.map_size, 4 * desc_size);
    EXPECT_EQ(call.descriptor_size, desc_size);
    EXPECT_EQ(call.descriptor_version, 1u);
    for (uint64_t i = 0; i < call.count(); i++) {
        EXPECT_EQ(call.descriptor(i).PhysicalStart, worked_example[i].start);
        EXPECT_EQ(call.descriptor(i).VirtualStart, worked_virtual[i]);
    }
    size_t runtime_seen = 0;
    for (const EFI_MEMORY_DESCRIPTOR &d : final_map()) {
        if (d.Attribute & EFI_MEMORY_RUNTIME) {
            EXPECT_EQ(d.VirtualStart, worked_virtual[runtime_seen++]);
        } else {
            EXPECT_EQ(d.VirtualStart, 0u) << "as the firmware reported it";
        }
    }
    EXPECT_EQ(runtime_seen, 4u);
}

TEST_F(virtual_map_handoff, MapWithoutRuntimeRegionsStillCallsSetVirtualAddressMap)
{
    ASSERT_TRUE(hand_over().entered);
    ASSERT_EQ(firmware.virtual_map_calls().size(), 1u);
    EXPECT_EQ(firmware.virtual_map_calls()[0].map_size, 0u);
}

TEST_F(virtual_map_handoff, NoVirtualMapKeepsPhysicalAddressesAndSkipsTheCall)
{
    add_worked_example();
    no_virtual_map = 1;
    ASSERT_TRUE(hand_over().entered);

    EXPECT_TRUE(firmware.virtual_map_calls().empty());
    EXPECT_EQ(firmware.calls(sim::service::AllocatePool), 1u) << "only the exit map: no virtual-map buffer";
    for (const EFI_MEMORY_DESCRIPTOR &d : final_map())
        if (d.Attribute & EFI_MEMORY_RUNTIME) {
            EXPECT_EQ(d.VirtualStart, d.PhysicalStart);
        }
}

TEST_F(virtual_map_handoff, RefusedVirtualMapMarksRuntimeRegionsAllOnesAndBootGoesOn)
{
    add_worked_example();
    firmware.fail(sim::service::SetVirtualAddressMap, EFI_UNSUPPORTED);
    ASSERT_TRUE(hand_over().entered);

    for (const EFI_MEMORY_DESCRIPTOR &d : final_map())
        EXPECT_EQ(d.VirtualStart, d.Attribute & EFI_MEMORY_RUNTIME ? ~0ull : 0u);
    EXPECT_TRUE(firmware.console_text().empty());
}

// A refused key: the map is refreshed in place and the virtual map rebuilt from it, with every
// copy made by the processor and no boot service but GetMemoryMap and ExitBootServices.
TEST_F(virtual_map_handoff, RetryRebuildsTheVirtualMapFromTheRefreshedMap)
{
    add_worked_example();
    firmware.refuse_exit_boot_services(1);
    // The firmware's activity adds a runtime region while the first exit is refused.
    firmware.after_call(sim::service::ExitBootServices,
                        [this] { firmware.add_region(EfiRuntimeServicesData, 2 * GiB + 32 * MiB, 16, runtime); });
    ASSERT_TRUE(hand_over().entered);

    ASSERT_EQ(firmware.virtual_map_calls().size(), 1u);
    const sim::virtual_map_call &call = firmware.virtual_map_calls()[0];
    ASSERT_EQ(call.count(), 5u);
    EXPECT_EQ(call.descriptor(4).PhysicalStart, 2 * GiB + 32 * MiB);
    EXPECT_EQ(call.descriptor(4).VirtualStart, 516 * MiB + 128 * KiB);

    std::vector<sim::service> after;
    for (sim::service s : firmware.calls_after_first_exit_attempt())
        if (sim::is_boot_time_service(s))
            after.push_back(s);
    EXPECT_EQ(after, (std::vector<sim::service>{sim::service::GetMemoryMap, sim::service::ExitBootServices}));
    EXPECT_TRUE(firmware.calls_after_exit().empty());
}

// Runtime regions that appear after the buffer was sized and no longer fit it fail the boot
// before ExitBootServices, with the exit map removed, instead of being written past the buffer.
TEST_F(virtual_map_handoff, RuntimeRegionsOutgrowingTheBufferFailTheExit)
{
    add_worked_example();
    const ledger before = take_ledger(firmware);
    firmware.after_call(sim::service::GetMemoryMap, [this] {
        for (uint64_t i = 0; i < 8; i++)
            firmware.add_region(EfiRuntimeServicesData, 3 * GiB + i * MiB, 1, runtime);
    });

    boot_outcome outcome = hand_over();
    ASSERT_FALSE(outcome.entered);
    EXPECT_EQ(outcome.status, EFI_LOAD_ERROR);
    EXPECT_EQ(console_lines(firmware), (std::vector<std::string>{"ERROR: Exit boot services failed.",
                                                                 "ERROR: Failed to update FDT and exit boot services"}));
    EXPECT_EQ(firmware.calls(sim::service::ExitBootServices), 0u);
    EXPECT_EQ(firmware.config_table(QUARN_EFI_EXIT_MMAP_GUID), nullptr);
    EXPECT_TRUE(same_pages(firmware.allocated_pages(), before.pages));
    EXPECT_TRUE(same_pool(firmware.allocated_pool(), before.pool));
}

}  // namespace
