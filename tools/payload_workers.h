// How many workers compress the payload: one per core, but no more than the kernel has jobs, and
// no more than the machine's available memory holds, so that a large kernel on a small build
// machine neither fails nor swaps. The frame does not depend on the count.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace mkimage {

// What the compression holds while it runs: each worker's match state and job output, and, once
// whatever the count, the input window and the output buffer.
struct payload_memory {
    uint64_t per_worker;
    uint64_t shared;
};

// The estimate for a kernel of this size at the payload's settings. Throws build_error if the
// library cannot estimate them.
payload_memory estimate_payload_memory(uint64_t kernel_size);

// The kernel's slices of PAYLOAD_JOB_SIZE bytes, the last one shorter: at least one.
uint64_t payload_job_count(uint64_t kernel_size);

// min(cores, jobs, workers that fit into the available memory beside the shared part), and at
// least 1. With the available memory unknown, memory sets no limit.
int payload_worker_count(uint64_t kernel_size, int cores, std::optional<uint64_t> available_memory,
                         const payload_memory &memory);

// The cores this process may run on (under a CPU mask fewer than the machine has), within the
// library's limit on workers.
int available_cores();

// The MemAvailable line of /proc/meminfo in bytes, if there is one.
std::optional<uint64_t> parse_available_memory(std::string_view meminfo);
std::optional<uint64_t> read_available_memory();

// The count for a kernel of this size on this machine, from its cores and its available memory
// now, when the kernel is already in memory and so not counted again.
int payload_workers_for(uint64_t kernel_size);

}  // namespace mkimage
