#include "tools/payload_workers.h"

#include <sched.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_estimateCCtxSize_usingCCtxParams
#include <zstd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "tools/build_error.h"
#include "tools/payload_compressor.h"

namespace mkimage {
namespace {

constexpr std::string_view MEM_AVAILABLE = "MemAvailable:";

struct params_deleter {
    void operator()(ZSTD_CCtx_params *params) const { ZSTD_freeCCtxParams(params); }
};
using params_ptr = std::unique_ptr<ZSTD_CCtx_params, params_deleter>;

// One worker's compression context at the payload's level and window. The workers run without
// the long-distance matcher: one serial stage runs it for all of them, and its tables of a few
// MiB are not counted (the library cannot estimate them before it has derived their settings).
uint64_t worker_context_memory() {
    params_ptr params(ZSTD_createCCtxParams());
    if (!params ||
        ZSTD_isError(ZSTD_CCtxParams_setParameter(params.get(), ZSTD_c_compressionLevel, PAYLOAD_COMPRESSION_LEVEL)) ||
        ZSTD_isError(ZSTD_CCtxParams_setParameter(params.get(), ZSTD_c_windowLog, PAYLOAD_WINDOW_LOG)) ||
        ZSTD_isError(
            ZSTD_CCtxParams_setParameter(params.get(), ZSTD_c_enableLongDistanceMatching, ZSTD_ps_disable))) {
        throw build_error("zstd cannot estimate the memory of the payload's settings");
    }
    const size_t size = ZSTD_estimateCCtxSize_usingCCtxParams(params.get());
    if (ZSTD_isError(size)) {
        throw build_error(std::string("zstd cannot estimate the memory of the payload's settings: ") +
                          ZSTD_getErrorName(size));
    }
    return size;
}

}  // namespace

uint64_t payload_job_count(uint64_t kernel_size) {
    return std::max<uint64_t>(1, (kernel_size + PAYLOAD_JOB_SIZE - 1) / PAYLOAD_JOB_SIZE);
}

// Each worker holds its context and writes its job into a buffer of its own. The input passes
// through a buffer of one window and three jobs of slack, of which a smaller kernel fills only its
// own size; the output takes at most the library's bound.
payload_memory estimate_payload_memory(uint64_t kernel_size) {
    const uint64_t window = uint64_t{1} << PAYLOAD_WINDOW_LOG;
    const uint64_t input = std::min(kernel_size, window) + 3 * uint64_t{PAYLOAD_JOB_SIZE};
    return {worker_context_memory() + ZSTD_compressBound(PAYLOAD_JOB_SIZE), input + ZSTD_compressBound(kernel_size)};
}

int payload_worker_count(uint64_t kernel_size, int cores, std::optional<uint64_t> available_memory,
                         const payload_memory &memory) {
    uint64_t workers = std::min(static_cast<uint64_t>(std::max(cores, 1)), payload_job_count(kernel_size));
    if (available_memory) {
        const uint64_t room = *available_memory > memory.shared ? *available_memory - memory.shared : 0;
        workers = std::min(workers, room / std::max<uint64_t>(memory.per_worker, 1));
    }
    return static_cast<int>(std::max<uint64_t>(workers, 1));
}

int available_cores() {
    cpu_set_t set;
    int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        cores = CPU_COUNT(&set);
    }
    return std::min(cores, ZSTD_cParam_getBounds(ZSTD_c_nbWorkers).upperBound);
}

// The line reads "MemAvailable:" and a number of kibibytes: "MemAvailable:   20951276 kB".
std::optional<uint64_t> parse_available_memory(std::string_view meminfo) {
    for (size_t start = 0; start < meminfo.size();) {
        size_t end = meminfo.find('\n', start);
        end = end == std::string_view::npos ? meminfo.size() : end;
        std::string_view line = meminfo.substr(start, end - start);
        start = end + 1;
        if (!line.starts_with(MEM_AVAILABLE)) {
            continue;
        }
        line.remove_prefix(std::min(line.size(), line.find_first_not_of(' ', MEM_AVAILABLE.size())));
        uint64_t kib = 0;
        const auto [rest, error] = std::from_chars(line.data(), line.data() + line.size(), kib);
        if (error != std::errc() || line.substr(static_cast<size_t>(rest - line.data())) != " kB" ||
            kib > std::numeric_limits<uint64_t>::max() / 1024) {
            return std::nullopt;
        }
        return kib * 1024;
    }
    return std::nullopt;
}

std::optional<uint64_t> read_available_memory() {
    std::ifstream file("/proc/meminfo");
    const std::string meminfo((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return parse_available_memory(meminfo);
}

int payload_workers_for(uint64_t kernel_size) {
    return payload_worker_count(kernel_size, available_cores(), read_available_memory(),
                                estimate_payload_memory(kernel_size));
}

}  // namespace mkimage
