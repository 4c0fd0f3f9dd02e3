/*
 * Compresses sample kernels and takes the result apart with the zstd library itself. A payload is
 * one zstd frame followed by a four-byte little-endian size, so the tests split it with frame_of
 * before they inspect or decompress the frame. Other tests compare the bytes across worker counts,
 * follow the progress callback, and give check_payload_frame_header frames with a different
 * header.
 */
#include "tools/payload_compressor.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include "tools/build_error.h"
#include "tools/little_endian.h"
#include "tools_test_support.h"

namespace {

using mkimage::build_error;
using mkimage::compress_payload;
using testing::HasSubstr;

// Drops the four-byte size trailer. The result is a view into the payload, which must outlive it
// and hold at least four bytes.
std::span<const uint8_t> frame_of(const std::vector<uint8_t> &payload) {
    return std::span<const uint8_t>(payload).first(payload.size() - 4);
}

// From one byte to a kernel that the library splits into two 4 MiB jobs: always one frame
// with the same header, the trailer right behind it, and the kernel inside.
TEST(payload_compressor, frame_has_fixed_header_and_trailer_and_holds_the_kernel) {
    for (size_t size : {size_t{1}, size_t{100000}, size_t{5} << 20}) {
        SCOPED_TRACE(size);
        const auto kernel = mkimage_test::sample_kernel(size);
        const auto payload = compress_payload(kernel);
        // Guards the steps below: with 11 bytes or more, cutting off the trailer leaves at least
        // seven, so frame[4] and frame[5] exist.
        ASSERT_GT(payload.size(), 10u);
        const auto frame = frame_of(payload);

        // The descriptor byte follows the four-byte magic. 0x04 sets the checksum bit and leaves
        // the content size, single-segment and dictionary bits clear.
        EXPECT_EQ(frame[4], 0x04);
        // The window descriptor keeps the exponent in its upper five bits: 0x88 >> 3 is 17, and 10
        // + 17 gives a window log of 27, which is 128 MiB.
        EXPECT_EQ(frame[5], 0x88);
        ZSTD_frameHeader header{};
        ASSERT_EQ(ZSTD_getFrameHeader(&header, frame.data(), frame.size()), 0u);
        EXPECT_EQ(header.frameContentSize, ZSTD_CONTENTSIZE_UNKNOWN);
        EXPECT_EQ(header.windowSize, uint64_t{1} << 27);
        EXPECT_EQ(header.dictID, 0u);
        EXPECT_EQ(header.checksumFlag, 1u);

        // The first frame spans everything in front of the trailer, so no second frame follows it.
        EXPECT_EQ(ZSTD_findFrameCompressedSize(frame.data(), frame.size()), frame.size());
        EXPECT_EQ(mkimage::read_le<uint32_t>(payload, frame.size()), size);
        EXPECT_EQ(mkimage_test::decompress_frame(frame, size), kernel);
    }
}

// Three jobs compressed by one, two and three workers, and by the machine's own count: one
// worker still lays the frame out in jobs, so every count gives the same bytes.
TEST(payload_compressor, payload_is_the_same_whatever_the_worker_count) {
    // Two full jobs of 4 MiB and a third of 12345 bytes.
    const auto kernel = mkimage_test::sample_kernel((8 << 20) + 12345, 3);
    const auto one = mkimage::compress_payload_with_workers(kernel, 1);
    // Only this payload is decompressed. The others are compared with it byte for byte, so its
    // correctness carries over to them.
    EXPECT_EQ(mkimage_test::decompress_frame(frame_of(one), kernel.size()), kernel);
    for (int workers : {2, 3}) {
        SCOPED_TRACE(workers);
        EXPECT_TRUE(mkimage::compress_payload_with_workers(kernel, workers) == one);
    }
    EXPECT_TRUE(compress_payload(kernel) == one);
}

TEST(payload_compressor, reports_progress_up_to_the_whole_kernel) {
    const auto kernel = mkimage_test::sample_kernel(2 << 20);
    std::vector<uint64_t> reports;
    compress_payload(kernel, [&](uint64_t done, uint64_t total) {
        EXPECT_EQ(total, kernel.size());
        reports.push_back(done);
    });
    ASSERT_FALSE(reports.empty());
    // Sorted order allows the same amount to be reported twice but never a step back.
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
    EXPECT_EQ(reports.back(), kernel.size());
}

TEST(payload_compressor, a_throwing_progress_callback_abandons_the_compression) {
    const auto kernel = mkimage_test::sample_kernel(2 << 20);
    EXPECT_THROW(compress_payload(kernel, [](uint64_t, uint64_t) { throw build_error("interrupted"); }), build_error);
}

TEST(payload_compressor, refuses_an_empty_kernel) {
    try {
        compress_payload({});
        FAIL() << "an empty kernel was compressed";
    } catch (const build_error &error) {
        EXPECT_THAT(error.what(), HasSubstr("empty"));
    }
}

// Frames the boot image could not rely on: a content-size field, a smaller window, no frame.
TEST(payload_compressor, frame_header_check_refuses_other_headers) {
    const auto kernel = mkimage_test::sample_kernel(5000);
    // ZSTD_compress knows the input size up front and records it in the header, which makes the
    // descriptor byte differ from 0x04.
    std::vector<uint8_t> plain(ZSTD_compressBound(kernel.size()));
    plain.resize(ZSTD_compress(plain.data(), plain.size(), kernel.data(), kernel.size(), 3));

    ZSTD_CCtx *cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, 20);
    std::vector<uint8_t> small_window(ZSTD_compressBound(kernel.size()) + 64);
    ZSTD_outBuffer out{small_window.data(), small_window.size(), 0};
    ZSTD_inBuffer in{kernel.data(), kernel.size(), 0};
    // The input goes in before the end is announced. If the first call already said ZSTD_e_end,
    // the library would know the total of 5000 bytes and shrink the window to suit it, and the
    // descriptor would no longer be 0x50 (exponent 10, window log 20).
    ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_continue);
    // A return value of 0 means the frame is completely flushed; until then there is more to
    // write.
    while (ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_end) != 0) {
    }
    small_window.resize(out.pos);
    ZSTD_freeCCtx(cctx);

    const std::vector<uint8_t> not_a_frame(kernel.begin(), kernel.begin() + 64);
    const struct {
        const char *name;
        // The truncated case holds three of the four magic bytes.
        std::vector<uint8_t> frame;
        const char *message;
    } cases[] = {
        {"content size field", plain, "instead of 0x04 and 0x88"},
        {"window log 20", small_window, "window descriptor 0x50"},
        {"no zstd magic", not_a_frame, "not a zstd frame"},
        {"truncated", {0x28, 0xB5, 0x2F}, "not a zstd frame"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            mkimage::check_payload_frame_header(c.frame);
            ADD_FAILURE() << "accepted";
        } catch (const build_error &error) {
            EXPECT_THAT(error.what(), HasSubstr(c.message));
        }
    }
    // The temporary payload lives until the end of this statement, so the view that frame_of
    // returns stays valid during the call.
    EXPECT_NO_THROW(mkimage::check_payload_frame_header(frame_of(compress_payload(kernel))));
}

}  // namespace
