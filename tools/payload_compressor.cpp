#include "tools/payload_compressor.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameProgression
#include <zstd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "tools/build_error.h"
#include "tools/hex_text.h"
#include "tools/little_endian.h"
#include "tools/payload_workers.h"

namespace mkimage {
namespace {

// Input and output are handed to the library in slices so that progress can be reported between
// calls.
constexpr size_t INPUT_SLICE = 1 << 20;
constexpr size_t OUTPUT_SLICE = 1 << 20;

constexpr uint32_t ZSTD_FRAME_MAGIC = 0xFD2FB528;

struct cctx_deleter {
    void operator()(ZSTD_CCtx *cctx) const { ZSTD_freeCCtx(cctx); }
};
using cctx_ptr = std::unique_ptr<ZSTD_CCtx, cctx_deleter>;

void check_zstd(size_t result, const char *what) {
    if (ZSTD_isError(result)) {
        throw build_error(std::string("zstd compression failed (") + what + "): " +
                          ZSTD_getErrorName(result));
    }
}

cctx_ptr make_payload_context(int workers) {
    cctx_ptr cctx(ZSTD_createCCtx());
    if (!cctx) {
        throw build_error("zstd compression failed: cannot create a compression context");
    }
    const struct {
        ZSTD_cParameter parameter;
        int value;
        const char *name;
    } settings[] = {
        {ZSTD_c_compressionLevel, PAYLOAD_COMPRESSION_LEVEL, "compression level"},
        {ZSTD_c_windowLog, PAYLOAD_WINDOW_LOG, "window log"},
        {ZSTD_c_enableLongDistanceMatching, 1, "long-distance matching"},
        {ZSTD_c_checksumFlag, 1, "content checksum"},
        {ZSTD_c_contentSizeFlag, 0, "content size"},
        {ZSTD_c_dictIDFlag, 0, "dictionary ID"},
        {ZSTD_c_nbWorkers, workers, "workers"},
        {ZSTD_c_jobSize, PAYLOAD_JOB_SIZE, "job size"},
        {ZSTD_c_overlapLog, PAYLOAD_OVERLAP_LOG, "overlap"},
    };
    for (const auto &setting : settings) {
        check_zstd(ZSTD_CCtx_setParameter(cctx.get(), setting.parameter, setting.value), setting.name);
    }
    return cctx;
}

void report(const compress_progress &progress, ZSTD_CCtx *cctx, uint64_t total) {
    if (progress) {
        progress(std::min<uint64_t>(ZSTD_getFrameProgression(cctx).consumed, total), total);
    }
}

// One call of the library with at most OUTPUT_SLICE bytes of room behind what is written so far:
// with the room limited, a call that flushes the frame returns now and then, so that progress can
// be reported while the workers compress. The room grows within the capacity reserved for the
// library's bound, so the buffer never moves and only the pages that the frame reaches are
// touched: a large kernel costs the frame's size, not the bound's.
size_t compress_step(ZSTD_CCtx *cctx, std::vector<uint8_t> &out, size_t &produced, ZSTD_inBuffer &input,
                     ZSTD_EndDirective directive) {
    out.resize(std::min(out.capacity(), produced + OUTPUT_SLICE));
    ZSTD_outBuffer output{out.data() + produced, out.size() - produced, 0};
    const size_t remaining = ZSTD_compressStream2(cctx, &output, &input, directive);
    check_zstd(remaining, directive == ZSTD_e_end ? "end of frame" : "stream");
    produced += output.pos;
    if (remaining != 0 && produced == out.capacity()) {
        throw build_error("zstd compression failed: the frame outgrew its bound");
    }
    return remaining;
}

// Streams the kernel in slices with ZSTD_e_continue before ending the frame. Had the whole input
// been given with ZSTD_e_end at once, the library would know its size and shrink the window of a
// small kernel below 128 MiB, which changes the window descriptor.
size_t compress_frame(ZSTD_CCtx *cctx, std::span<const uint8_t> kernel, std::vector<uint8_t> &out,
                      const compress_progress &progress) {
    size_t produced = 0;
    for (size_t offset = 0; offset < kernel.size(); offset += INPUT_SLICE) {
        ZSTD_inBuffer input{kernel.data() + offset, std::min(INPUT_SLICE, kernel.size() - offset), 0};
        while (input.pos < input.size) {
            compress_step(cctx, out, produced, input, ZSTD_e_continue);
            report(progress, cctx, kernel.size());
        }
    }
    ZSTD_inBuffer none{nullptr, 0, 0};
    while (compress_step(cctx, out, produced, none, ZSTD_e_end) != 0) {
        report(progress, cctx, kernel.size());
    }
    report(progress, cctx, kernel.size());
    return produced;
}

}  // namespace

void check_payload_frame_header(std::span<const uint8_t> frame) {
    if (frame.size() < 6 || read_le<uint32_t>(frame, 0) != ZSTD_FRAME_MAGIC) {
        throw build_error("the compressed payload is not a zstd frame");
    }
    if (frame[4] != PAYLOAD_FRAME_HEADER_DESCRIPTOR || frame[5] != PAYLOAD_WINDOW_DESCRIPTOR) {
        throw build_error("the zstd frame has header descriptor " + hex(frame[4], 2) +
                          " and window descriptor " + hex(frame[5], 2) + " instead of " +
                          hex(PAYLOAD_FRAME_HEADER_DESCRIPTOR, 2) + " and " +
                          hex(PAYLOAD_WINDOW_DESCRIPTOR, 2));
    }
}

void check_kernel_size(uint64_t size, const std::string &name) {
    if (size == 0) {
        throw build_error(name + " is empty");
    }
    if (size > PAYLOAD_MAX_KERNEL_SIZE) {
        throw build_error(name + " is " + std::to_string(size) +
                          " bytes; the payload's 32-bit size trailer holds at most " +
                          std::to_string(PAYLOAD_MAX_KERNEL_SIZE));
    }
}

std::vector<uint8_t> compress_payload_with_workers(std::span<const uint8_t> kernel, int workers,
                                                   const compress_progress &progress) {
    check_kernel_size(kernel.size());
    cctx_ptr cctx = make_payload_context(workers);
    std::vector<uint8_t> payload;
    payload.reserve(ZSTD_compressBound(kernel.size()) + PAYLOAD_TRAILER_SIZE);
    const size_t frame_size = compress_frame(cctx.get(), kernel, payload, progress);
    check_payload_frame_header(std::span<const uint8_t>(payload.data(), frame_size));
    payload.resize(frame_size + PAYLOAD_TRAILER_SIZE);
    write_le<uint32_t>(payload, frame_size, static_cast<uint32_t>(kernel.size()));
    return payload;
}

std::vector<uint8_t> compress_payload(std::span<const uint8_t> kernel, const compress_progress &progress) {
    return compress_payload_with_workers(kernel, payload_workers_for(kernel.size()), progress);
}

}  // namespace mkimage
