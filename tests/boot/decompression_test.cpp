// Decompression of the carried frame into the placed image: a real zstd frame made here, its
// workspace, and what a bad frame or a trailer that disagrees with it gives.
#include <gtest/gtest.h>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "arch/cpu_host.h"
#include "boot/decompression.h"
#include "firmware/pages.h"
#include "tests/sim/carried_payload.h"
#include "tests/sim/sim_firmware.h"

namespace {

constexpr uint64_t GRANULE = 0x10000;
constexpr uint32_t CODE_SIZE = 0x40000;
constexpr uint64_t CTR_IDC = 1ull << 28;

// Something like a kernel: runs of repeated words with random bytes between them, so the
// frame has both matches and literals, and a size that is not a multiple of 64 KiB.
std::vector<uint8_t> make_kernel(size_t size)
{
    std::mt19937 random(12345);
    std::vector<uint8_t> kernel(size);
    for (size_t at = 0; at < size;) {
        size_t run = std::min<size_t>(size - at, 16 + random() % 200);
        bool literal = random() % 3 == 0;
        uint8_t word[4] = {uint8_t(random()), uint8_t(random()), uint8_t(random()), uint8_t(random())};
        for (size_t i = 0; i < run; i++)
            kernel[at + i] = literal ? uint8_t(random()) : word[i % 4];
        at += run;
    }
    return kernel;
}

uint32_t read_trailer(const std::vector<uint8_t> &payload)
{
    uint32_t size;
    std::memcpy(&size, payload.data() + payload.size() - 4, 4);
    return size;
}

void write_trailer(std::vector<uint8_t> *payload, uint32_t size)
{
    std::memcpy(payload->data() + payload->size() - 4, &size, 4);
}

class decompression : public ::testing::Test {
protected:
    void SetUp() override
    {
        kernel = make_kernel(0x123457);
        payload = sim::make_payload(kernel.data(), kernel.size());
        // IDC set keeps the cache log short; no memory-attribute protocol is installed.
        cpu_recording::reset(CTR_IDC, 0);
    }

    // The image pages as the entry gets them, with the capacity it passes: the trailer.
    EFI_PHYSICAL_ADDRESS allocate_image(uint64_t size)
    {
        EFI_PHYSICAL_ADDRESS address = 0;
        EXPECT_TRUE(alloc_pages_below(size, &address, ~0ull).ok());
        image_pages = (size + GRANULE - 1) / GRANULE * GRANULE / 4096;
        return address;
    }

    // Only the image pages may be left once decompression has run.
    void expect_only_image_left(EFI_PHYSICAL_ADDRESS image)
    {
        std::vector<sim::page_allocation> pages = sim.allocated_pages();
        ASSERT_EQ(pages.size(), 1u) << "the workspace must be released";
        EXPECT_EQ(pages[0].address, image);
        EXPECT_EQ(pages[0].pages, image_pages);
        EXPECT_EQ(sim.bad_frees(), 0u);
    }

    sim::sim_firmware sim;
    std::vector<uint8_t> kernel;
    std::vector<uint8_t> payload;
    uint64_t image_pages = 0;
    image_protection applied = {};
};

// The workspace is the linked library's static context size, whatever zstd version that is:
// a smaller one makes the library refuse the context.
TEST_F(decompression, prepares_a_workspace_of_the_linked_library_context_size)
{
    sim::install_carried_payload(payload, CODE_SIZE);

    uint64_t size = 0;
    ASSERT_TRUE(prepare_payload_decompression(&size).ok());

    EXPECT_EQ(size, kernel.size());
    EXPECT_EQ(zstd_workspace_size, ZSTD_estimateDCtxSize());
    std::vector<sim::page_allocation> pages = sim.allocated_pages();
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].address, zstd_workspace);
    EXPECT_EQ(pages[0].type, EfiLoaderData);
    EXPECT_EQ(pages[0].pages * 4096, (ZSTD_estimateDCtxSize() + GRANULE - 1) / GRANULE * GRANULE);
    EXPECT_EQ(zstd_workspace % GRANULE, 0u);
    EXPECT_NE(ZSTD_initStaticDCtx(reinterpret_cast<void *>(zstd_workspace), zstd_workspace_size), nullptr);
}

TEST_F(decompression, workspace_allocation_failure_is_passed_on_silently)
{
    sim::install_carried_payload(payload, CODE_SIZE);
    sim.fail(sim::service::AllocatePages, EFI_OUT_OF_RESOURCES);

    uint64_t size = 0x5EED;
    efi_status status = prepare_payload_decompression(&size);

    EXPECT_EQ(status.code, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(size, 0x5EEDu);
    EXPECT_TRUE(sim.allocated_pages().empty());
    EXPECT_EQ(sim.console_text(), "");
}

// A frame that yields exactly the trailer's size comes out byte for byte, the workspace goes,
// and the image is handed on to cache maintenance.
TEST_F(decompression, decompresses_the_frame_byte_exact)
{
    sim::install_carried_payload(payload, CODE_SIZE);
    uint64_t size = 0;
    ASSERT_TRUE(prepare_payload_decompression(&size).ok());
    EFI_PHYSICAL_ADDRESS image = allocate_image(size);

    ASSERT_TRUE(decompress_payload(image, size, &applied).ok());

    EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(image), kernel.data(), kernel.size()), 0);
    expect_only_image_left(image);
    EXPECT_EQ(sim.console_text(), "");
    ASSERT_FALSE(cpu_recording::events().empty());
    EXPECT_EQ(cpu_recording::events().back().kind, cpu_recording::op::isb);
}

struct bad_frame_case {
    const char *name;
    void (*spoil)(std::vector<uint8_t> *payload);
    int code;
};

// The frame header here is 6 bytes (magic, descriptor, window), the first block header follows,
// and the frame ends with its 4-byte content checksum before the trailer.
const bad_frame_case bad_frames[] = {
    {"reserved block type", [](std::vector<uint8_t> *p) { (*p)[6] |= 0x06; }, 20},
    {"content checksum mismatch", [](std::vector<uint8_t> *p) { (*p)[p->size() - 5] ^= 0xFF; }, 22},
    {"trailer below the real size", [](std::vector<uint8_t> *p) { write_trailer(p, read_trailer(*p) - 1); }, 70},
    // The frame is whole and its checksum holds, but it yields less than the trailer states.
    {"trailer above the real size", [](std::vector<uint8_t> *p) { write_trailer(p, read_trailer(*p) + 1); }, 20},
    {"trailer a granule above", [](std::vector<uint8_t> *p) { write_trailer(p, read_trailer(*p) + 0x10000); }, 20},
};

TEST_F(decompression, a_bad_frame_fails_with_the_library_code)
{
    ASSERT_EQ(payload[4], 0x04) << "content checksum, no content size";
    for (const bad_frame_case &c : bad_frames) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> spoilt = payload;
        c.spoil(&spoilt);
        sim::install_carried_payload(spoilt, CODE_SIZE);
        cpu_recording::reset(CTR_IDC, 0);
        sim.clear_console();

        uint64_t size = 0;
        ASSERT_TRUE(prepare_payload_decompression(&size).ok());
        EFI_PHYSICAL_ADDRESS image = allocate_image(size);

        efi_status status = decompress_payload(image, size, &applied);

        EXPECT_EQ(status.code, EFI_LOAD_ERROR);
        EXPECT_EQ(sim.console_text(),
                  "EFI stub: ERROR: ZSTD-decompression failed with status " + std::to_string(c.code) + "\r\n");
        expect_only_image_left(image);
        EXPECT_TRUE(cpu_recording::events().empty()) << "a failed image is not handed on";
        free_page_allocation(size, image);
    }
}

}  // namespace
