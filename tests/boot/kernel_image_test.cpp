// Cache maintenance over the decompressed image, read from the recording processor stand-in,
// and its protection through the simulated memory-attribute protocol.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/cpu_host.h"
#include "boot/kernel_image.h"
#include "firmware/console.h"
#include "tests/sim/carried_payload.h"
#include "tests/sim/sim_firmware.h"

namespace {

using cpu_recording::op;
using sim::service;

// Nothing is written at these addresses: the cache operations are only recorded, and the
// attribute protocol keeps its attributes in a table.
constexpr EFI_PHYSICAL_ADDRESS BASE = 0x40000000;
constexpr uint32_t CODE_SIZE = 0x30000;
constexpr uint32_t IMAGE_SIZE = 0x50000;
// Not a whole number of pages: the attribute protocol takes it up to the end of its last page.
constexpr uint32_t ODD_IMAGE_SIZE = IMAGE_SIZE - 0xFFF;

constexpr uint64_t IDC = 1ull << 28;
constexpr uint64_t dminline(unsigned log2_words) { return uint64_t(log2_words) << 16; }
constexpr uint64_t LOUIS = 1ull << 21;
constexpr uint64_t LOC = 1ull << 24;
constexpr uint64_t LOUU = 1ull << 27;

class kernel_image : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Only the code size matters here; the payload itself is never read.
        sim::install_carried_payload({0, 0, 0, 0}, CODE_SIZE);
    }

    sim::sim_firmware sim;
    image_protection applied = {};
};

struct cache_case {
    const char *name;
    uint64_t ctr;
    uint64_t clidr;
    uint64_t line;  // 0: no clean
};

const cache_case cache_cases[] = {
    {"IDC set", IDC | dminline(4), LOC | LOUU | LOUIS, 0},
    {"no point of coherency", dminline(4), LOUU | LOUIS, 0},
    {"no point of unification", dminline(4), LOC, 0},
    {"coherency and unification (uniprocessor)", dminline(4), LOC | LOUU, 64},
    {"coherency and unification (inner shareable)", dminline(4), LOC | LOUIS, 64},
    {"all levels at their widest", dminline(4), 0x3F000000 | 0x00E00000, 64},
    {"32-byte lines", dminline(3), LOC | LOUU | LOUIS, 32},
    // DminLine's other bits of the register are not part of it.
    {"neighbouring fields ignored", dminline(4) | 0x0F00000F, LOC | LOUU, 64},
};

// The clean covers exactly the code region, a line at a time; the instruction-cache
// invalidation and barriers come last in every case.
TEST_F(kernel_image, cleans_the_code_region_when_the_caches_ask_for_it)
{
    for (const cache_case &c : cache_cases) {
        SCOPED_TRACE(c.name);
        cpu_recording::reset(c.ctr, c.clidr);

        sync_and_protect_kernel_image(BASE, IMAGE_SIZE, &applied);

        const std::vector<cpu_recording::event> &events = cpu_recording::events();
        uint64_t cleans = c.line ? CODE_SIZE / c.line : 0;
        ASSERT_EQ(events.size(), cleans + 3);
        for (uint64_t index = 0; index < cleans; index++) {
            ASSERT_EQ(events[index].kind, op::dc_civac);
            ASSERT_EQ(events[index].address, BASE + index * c.line);
        }
        EXPECT_EQ(events[cleans].kind, op::ic_ialluis);
        EXPECT_EQ(events[cleans + 1].kind, op::dsb_ish);
        EXPECT_EQ(events[cleans + 2].kind, op::isb);
    }
    // Without the memory-attribute protocol the image is left as it is, silently.
    EXPECT_EQ(sim.console_text(), "");
    EXPECT_TRUE(sim.attribute_calls().empty());
}

// sync_and_protect_kernel_image hands the image on to protection with the carried code size.
TEST_F(kernel_image, protects_after_the_cache_maintenance)
{
    sim.install_memory_attribute_protocol();
    sim.preset_memory_attributes(BASE, IMAGE_SIZE, EFI_MEMORY_XP);
    cpu_recording::reset(dminline(4), LOC | LOUU);

    sync_and_protect_kernel_image(BASE, IMAGE_SIZE, &applied);

    ASSERT_EQ(sim.attribute_calls().size(), 3u);
    EXPECT_EQ(sim.attribute_calls()[0].length, IMAGE_SIZE);
    EXPECT_EQ(sim.attribute_calls()[1].length, CODE_SIZE);
    EXPECT_EQ(cpu_recording::events().back().kind, op::isb);
    EXPECT_EQ(applied.code_size, CODE_SIZE) << "what was changed is handed up";
}

struct attribute_step {
    service which;
    EFI_PHYSICAL_ADDRESS base;
    uint64_t length;
    uint64_t attributes;  // given to Set/Clear; not compared for Get
};

const attribute_step get_all = {service::GetMemoryAttributes, BASE, IMAGE_SIZE, 0};
const attribute_step code_read_only = {service::SetMemoryAttributes, BASE, CODE_SIZE, EFI_MEMORY_RO};
const attribute_step code_executable = {service::ClearMemoryAttributes, BASE, CODE_SIZE, EFI_MEMORY_XP};
const attribute_step data_non_executable = {service::SetMemoryAttributes, BASE + CODE_SIZE, IMAGE_SIZE - CODE_SIZE,
                                            EFI_MEMORY_XP};

// The calls made since the log held `from` entries.
void expect_calls(const sim::sim_firmware &sim, size_t from, const std::vector<attribute_step> &expected)
{
    const std::vector<sim::attribute_call> &calls = sim.attribute_calls();
    ASSERT_EQ(calls.size() - from, expected.size());
    for (size_t index = 0; index < expected.size(); index++) {
        SCOPED_TRACE(index);
        const sim::attribute_call &call = calls[from + index];
        EXPECT_EQ(call.which, expected[index].which);
        EXPECT_EQ(call.base, expected[index].base);
        EXPECT_EQ(call.length, expected[index].length);
        if (expected[index].which != service::GetMemoryAttributes) {
            EXPECT_EQ(call.attributes, expected[index].attributes);
        }
    }
}

// Both starting points reach the same end: code read-only and executable, data non-executable.
// Only the XP bit read decides the branch; the other bits the firmware reports are ignored. An
// image of odd size is covered up to the end of its last page, as the protocol takes only whole
// pages. The record tells what was set: RO over the code, XP over the data.
struct protection_case {
    const char *name;
    uint32_t size;
    uint64_t allocated_with;
    std::vector<attribute_step> calls;
    uint64_t code_attributes;
    uint64_t data_attributes;
    uint64_t data_made_non_executable;
};

const protection_case protection_cases[] = {
    {"allocated non-executable", IMAGE_SIZE, EFI_MEMORY_XP, {get_all, code_read_only, code_executable},
     EFI_MEMORY_RO, EFI_MEMORY_XP, 0},
    {"allocated executable", IMAGE_SIZE, 0, {get_all, code_read_only, data_non_executable}, EFI_MEMORY_RO,
     EFI_MEMORY_XP, IMAGE_SIZE - CODE_SIZE},
    {"allocated read-only and executable", IMAGE_SIZE, EFI_MEMORY_RO, {get_all, code_read_only, data_non_executable},
     EFI_MEMORY_RO, EFI_MEMORY_RO | EFI_MEMORY_XP, IMAGE_SIZE - CODE_SIZE},
    {"odd size, allocated non-executable", ODD_IMAGE_SIZE, EFI_MEMORY_XP, {get_all, code_read_only, code_executable},
     EFI_MEMORY_RO, EFI_MEMORY_XP, 0},
    {"odd size, allocated executable", ODD_IMAGE_SIZE, 0, {get_all, code_read_only, data_non_executable},
     EFI_MEMORY_RO, EFI_MEMORY_XP, IMAGE_SIZE - CODE_SIZE},
};

TEST_F(kernel_image, protection_ends_with_read_only_code_and_non_executable_data)
{
    sim.install_memory_attribute_protocol();
    for (const protection_case &c : protection_cases) {
        SCOPED_TRACE(c.name);
        sim.preset_memory_attributes(BASE, IMAGE_SIZE, c.allocated_with);
        size_t from = sim.attribute_calls().size();

        protect_kernel_image(BASE, c.size, CODE_SIZE, &applied);

        expect_calls(sim, from, c.calls);
        EXPECT_EQ(applied.base, BASE);
        EXPECT_EQ(applied.code_size, CODE_SIZE);
        EXPECT_EQ(applied.data_size, c.data_made_non_executable);
        for (uint64_t page = BASE; page < BASE + CODE_SIZE; page += 4096)
            ASSERT_EQ(sim.memory_attributes(page), c.code_attributes) << std::hex << page;
        for (uint64_t page = BASE + CODE_SIZE; page < BASE + IMAGE_SIZE; page += 4096)
            ASSERT_EQ(sim.memory_attributes(page), c.data_attributes) << std::hex << page;
    }
    EXPECT_EQ(sim.console_text(), "");
}

// Each failure warns once and ends the protection where it happened: the last step listed is
// the one that fails, and none comes after it.
struct failure_case {
    const char *name;
    uint64_t allocated_with;
    service failing;
    unsigned nth;  // which call of that service fails
    const char *warning;
    std::vector<attribute_step> calls;
    uint64_t code_made_read_only;
};

const failure_case failure_cases[] = {
    {"attributes cannot be read", EFI_MEMORY_XP, service::GetMemoryAttributes, 1,
     "WARNING: Failed to retrieve memory attributes for image region: 0x8000000000000002", {get_all}, 0},
    {"code cannot be made read-only", EFI_MEMORY_XP, service::SetMemoryAttributes, 1,
     "WARNING: Failed to remap code region read-only", {get_all, code_read_only}, 0},
    {"code cannot be made executable", EFI_MEMORY_XP, service::ClearMemoryAttributes, 1,
     "WARNING: Failed to remap code region executable", {get_all, code_read_only, code_executable}, CODE_SIZE},
    {"data cannot be made non-executable", 0, service::SetMemoryAttributes, 2,
     "WARNING: Failed to remap data region non-executable", {get_all, code_read_only, data_non_executable},
     CODE_SIZE},
};

unsigned attribute_service_calls(const sim::sim_firmware &sim)
{
    return sim.calls(service::GetMemoryAttributes) + sim.calls(service::SetMemoryAttributes) +
           sim.calls(service::ClearMemoryAttributes);
}

TEST_F(kernel_image, a_failing_protection_step_warns_and_stops)
{
    sim.install_memory_attribute_protocol();
    for (const failure_case &c : failure_cases) {
        SCOPED_TRACE(c.name);
        sim.preset_memory_attributes(BASE, IMAGE_SIZE, c.allocated_with);
        sim.clear_console();
        size_t from = sim.attribute_calls().size();
        unsigned calls_before = attribute_service_calls(sim);
        sim.fail(c.failing, EFI_INVALID_PARAMETER, c.nth);

        protect_kernel_image(BASE, IMAGE_SIZE, CODE_SIZE, &applied);

        EXPECT_EQ(sim.console_text(), std::string("EFI stub: ") + c.warning + "\r\n");
        EXPECT_EQ(applied.code_size, c.code_made_read_only);
        EXPECT_EQ(applied.data_size, 0u) << "the data region is the last step";
        // The injected failure answers before the protocol logs the call.
        std::vector<attribute_step> succeeded(c.calls.begin(), c.calls.end() - 1);
        expect_calls(sim, from, succeeded);
        EXPECT_EQ(attribute_service_calls(sim) - calls_before, c.calls.size());
    }
}

// The warnings are level 4: they print at the default threshold 5 (above) and not at 4.
TEST_F(kernel_image, protection_warnings_are_level_4)
{
    sim.install_memory_attribute_protocol();
    message_threshold = 4;
    for (const failure_case &c : failure_cases) {
        SCOPED_TRACE(c.name);
        sim.preset_memory_attributes(BASE, IMAGE_SIZE, c.allocated_with);
        unsigned calls_before = attribute_service_calls(sim);
        sim.fail(c.failing, EFI_INVALID_PARAMETER, c.nth);

        protect_kernel_image(BASE, IMAGE_SIZE, CODE_SIZE, &applied);

        EXPECT_EQ(attribute_service_calls(sim) - calls_before, c.calls.size()) << "the failure was reached";
    }
    EXPECT_EQ(sim.console_text(), "");
}

// No protocol (none installed, or the lookup fails): nothing is asked and nothing printed.
TEST_F(kernel_image, without_the_protocol_protection_is_silent)
{
    protect_kernel_image(BASE, IMAGE_SIZE, CODE_SIZE, &applied);
    sim.install_memory_attribute_protocol();
    sim.fail(service::LocateProtocol, EFI_NOT_FOUND);
    protect_kernel_image(BASE, IMAGE_SIZE, CODE_SIZE, &applied);

    EXPECT_EQ(sim.calls(service::LocateProtocol), 2u);
    EXPECT_EQ(applied.protocol, nullptr);
    undo_image_protection(applied);  // nothing was set, so nothing is cleared
    EXPECT_TRUE(sim.attribute_calls().empty());
    EXPECT_EQ(sim.console_text(), "");
}

// Undoing takes off what protection set, the data's XP first, then the code's RO, and nothing
// else: the code of an image allocated non-executable stays executable.
TEST_F(kernel_image, undoing_clears_what_protection_set)
{
    sim.install_memory_attribute_protocol();
    for (const protection_case &c : protection_cases) {
        SCOPED_TRACE(c.name);
        sim.preset_memory_attributes(BASE, IMAGE_SIZE, c.allocated_with);
        protect_kernel_image(BASE, c.size, CODE_SIZE, &applied);
        size_t from = sim.attribute_calls().size();

        undo_image_protection(applied);

        std::vector<attribute_step> expected;
        if (c.data_made_non_executable)
            expected.push_back(
                {service::ClearMemoryAttributes, BASE + CODE_SIZE, IMAGE_SIZE - CODE_SIZE, EFI_MEMORY_XP});
        expected.push_back({service::ClearMemoryAttributes, BASE, CODE_SIZE, EFI_MEMORY_RO});
        expect_calls(sim, from, expected);
        for (uint64_t page = BASE; page < BASE + CODE_SIZE; page += 4096)
            ASSERT_EQ(sim.memory_attributes(page), 0u) << std::hex << page;
        for (uint64_t page = BASE + CODE_SIZE; page < BASE + IMAGE_SIZE; page += 4096)
            ASSERT_EQ(sim.memory_attributes(page), c.allocated_with) << std::hex << page;
    }
    EXPECT_EQ(sim.console_text(), "");
}

// A region whose attributes cannot be cleared warns, and the other is still cleared.
TEST_F(kernel_image, a_failing_undo_only_warns)
{
    const std::string warning = "EFI stub: WARNING: Failed to restore memory attributes of image region\r\n";
    sim.install_memory_attribute_protocol();
    sim.preset_memory_attributes(BASE, IMAGE_SIZE, 0);
    protect_kernel_image(BASE, IMAGE_SIZE, CODE_SIZE, &applied);
    sim.fail(service::ClearMemoryAttributes, EFI_DEVICE_ERROR);  // the data region's

    undo_image_protection(applied);

    EXPECT_EQ(sim.console_text(), warning);
    EXPECT_EQ(sim.memory_attributes(BASE), 0u) << "the code is cleared after all";
    EXPECT_EQ(sim.memory_attributes(BASE + CODE_SIZE), EFI_MEMORY_XP);

    sim.clear_console();
    sim.fail(service::ClearMemoryAttributes, EFI_DEVICE_ERROR, 1, 2);
    undo_image_protection(applied);
    EXPECT_EQ(sim.console_text(), warning + warning);
}

}  // namespace
