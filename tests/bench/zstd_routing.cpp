/*
 * One process-wide flag, read afresh on each call, picks the path for copies and fills alike, so a
 * switch takes effect at the next call.
 */
#include "tests/bench/zstd_routing.h"

#include <cstddef>
#include <cstring>

#include "firmware/memory.h"

namespace {
// Starts false, so the C library serves until routing is first switched on.
bool through_firmware;
}

namespace bench {

void route_zstd_through_firmware(bool on) { through_firmware = on; }

}  // namespace bench

// The ranges must not overlap: with routing off this is plain memcpy.
extern "C" void *bench_zstd_memcpy(void *destination, const void *source, size_t count)
{
    return through_firmware ? fw_memmove(destination, source, count) : std::memcpy(destination, source, count);
}

extern "C" void *bench_zstd_memmove(void *destination, const void *source, size_t count)
{
    return through_firmware ? fw_memmove(destination, source, count) : std::memmove(destination, source, count);
}

extern "C" void *bench_zstd_memset(void *buffer, int value, size_t count)
{
    return through_firmware ? fw_memset(buffer, value, count) : std::memset(buffer, value, count);
}
