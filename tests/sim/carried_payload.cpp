/*
 * Builds payloads for tests and keeps the one that the carried-payload functions answer from.
 * make_payload only returns bytes, so they reach the code under test once install_carried_payload
 * has stored them. The stored payload and code size are shared by the whole process and stay until
 * the next install.
 */
#include "tests/sim/carried_payload.h"

#include <zstd.h>

#include <stdexcept>

#include "boot/image_layout.h"

namespace sim {
namespace {

std::vector<uint8_t> installed_payload;
uint32_t installed_code_size;

void check_zstd(size_t result)
{
    if (ZSTD_isError(result))
        throw std::runtime_error(ZSTD_getErrorName(result));
}

}  // namespace

std::vector<uint8_t> make_payload(const void *kernel, size_t size, int level)
{
    ZSTD_CCtx *context = ZSTD_createCCtx();
    check_zstd(ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level));
    check_zstd(ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1));
    check_zstd(ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0));

    std::vector<uint8_t> payload(ZSTD_compressBound(size) + 4);
    size_t frame_size = ZSTD_compress2(context, payload.data(), payload.size() - 4, kernel, size);
    ZSTD_freeCCtx(context);
    check_zstd(frame_size);

    payload.resize(frame_size + 4);
    // Lowest byte first: a size of 0x12345 is stored as 45 23 01 00.
    for (int byte = 0; byte < 4; byte++)
        payload[frame_size + byte] = static_cast<uint8_t>(static_cast<uint64_t>(size) >> (8 * byte));
    return payload;
}

void install_carried_payload(const std::vector<uint8_t> &payload, uint32_t code_size)
{
    if (payload.size() < 4)
        throw std::invalid_argument("a payload holds at least its 4-byte trailer");
    installed_payload = payload;
    installed_code_size = code_size;
}

}  // namespace sim

payload_span carried_payload()
{
    const std::vector<uint8_t> &bytes = sim::installed_payload;
    // Before the first install the vector is empty; the null span returned here keeps the size
    // subtraction below from wrapping and the trailer from being read.
    if (bytes.size() < 4)
        return {nullptr, 0, 0};
    const uint8_t *trailer = bytes.data() + bytes.size() - 4;
    uint32_t size = uint32_t(trailer[0]) | uint32_t(trailer[1]) << 8 | uint32_t(trailer[2]) << 16 |
                    uint32_t(trailer[3]) << 24;
    return {bytes.data(), bytes.size() - 4, size};
}

uint32_t carried_kernel_code_size() { return sim::installed_code_size; }
