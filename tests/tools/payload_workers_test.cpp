/*
 * Pins down how many compression workers are used and the two figures this rests on.
 * payload_worker_count takes the smallest of three limits: the cores, the 4 MiB jobs in the
 * kernel, and the workers that fit into available memory, with one as the floor. The memory
 * figures come from estimate_payload_memory and parse_available_memory, which are tested on their
 * own here.
 */
#include "tools/payload_workers.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using mkimage::payload_worker_count;

constexpr uint64_t MiB = 1 << 20;

TEST(payload_workers, count_is_bounded_by_cores_jobs_and_memory) {
    // 100 MiB for each worker and 300 MiB shared. With 700 MiB available, (700 - 300) / 100 allows
    // four workers; one byte less allows three. With 200 MiB the shared part alone does not fit,
    // and the result is still one.
    const mkimage::payload_memory memory{100 * MiB, 300 * MiB};
    const struct {
        uint64_t kernel_size;
        int cores;
        // Without a value memory sets no limit, whereas a known 0 brings the count down to one.
        std::optional<uint64_t> available;
        int workers;
    } cases[] = {
        // jobs of 4 MiB
        {1, 15, std::nullopt, 1},
        {4 * MiB, 15, std::nullopt, 1},
        {4 * MiB + 1, 15, std::nullopt, 2},
        {100 * MiB, 15, std::nullopt, 15},
        {100 * MiB, 64, std::nullopt, 25},
        {(4ull << 30) - 64 * 1024, 15, std::nullopt, 15},
        // memory for the shared part and four workers, and a little more
        {100 * MiB, 15, 700 * MiB + 50 * MiB, 4},
        {100 * MiB, 15, 700 * MiB, 4},
        {100 * MiB, 15, 700 * MiB - 1, 3},
        {100 * MiB, 2, 700 * MiB, 2},
        {12 * MiB, 15, 700 * MiB, 3},
        // never fewer than one
        {100 * MiB, 15, 350 * MiB, 1},
        {100 * MiB, 15, 200 * MiB, 1},
        {100 * MiB, 15, 0, 1},
        {100 * MiB, 0, std::nullopt, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.kernel_size << " bytes, " << c.cores << " cores, "
                                        << (c.available ? std::to_string(*c.available) : "unknown") << " available");
        EXPECT_EQ(payload_worker_count(c.kernel_size, c.cores, c.available, memory), c.workers);
    }
}

// The library's estimate, not an error code taken for a size: a worker holds tens of MiB of
// match state at these settings, and the shared part grows with the kernel.
TEST(payload_workers, estimate_is_a_size_in_the_range_of_the_settings) {
    const auto small = mkimage::estimate_payload_memory(1 * MiB);
    const auto large = mkimage::estimate_payload_memory(1024 * MiB);
    EXPECT_GT(small.per_worker, 32 * MiB);
    EXPECT_LT(small.per_worker, 512 * MiB);
    // The worker's share depends on the settings, not on the kernel's size.
    EXPECT_EQ(small.per_worker, large.per_worker);
    EXPECT_GT(small.shared, 1 * MiB);
    EXPECT_GT(large.shared, small.shared + 1000 * MiB);
}

TEST(payload_workers, available_memory_is_read_from_its_meminfo_line) {
    // A last line without a newline is accepted. A missing unit, a word for the number, or a
    // number beyond 64 bits yields nullopt, not a partly read value.
    const struct {
        const char *meminfo;
        std::optional<uint64_t> bytes;
    } cases[] = {
        {"MemTotal:       32768000 kB\nMemFree:         1000000 kB\nMemAvailable:   20951276 kB\nBuffers: 1 kB\n",
         20951276ull * 1024},
        {"MemAvailable: 7 kB", 7 * 1024},
        {"MemTotal:       32768000 kB\nMemFree:         1000000 kB\n", std::nullopt},
        {"MemAvailable:   lots kB\n", std::nullopt},
        {"MemAvailable:   20951276\n", std::nullopt},
        {"MemAvailable:   99999999999999999999 kB\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.meminfo);
        EXPECT_EQ(mkimage::parse_available_memory(c.meminfo), c.bytes);
    }
}

}  // namespace
