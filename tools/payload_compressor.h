// Compression of a kernel image into the payload that the boot image carries: one zstd frame
// followed by the kernel's size as a 32-bit little-endian trailer.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace mkimage {

// The frame settings the boot image relies on: a content checksum, no content-size field, no
// dictionary ID, a 128 MiB window (window log 27) and long-distance matching, compressed by the
// library's workers (at least one, so the frame is always laid out in jobs). Jobs of 4 MiB with an
// overlap of 1/8 window keep every core busy on a kernel of tens of MiB (the library's default job
// for this window is 512 MiB, i.e. one core) and make the frame independent of the number of
// workers.
constexpr int PAYLOAD_COMPRESSION_LEVEL = 19;
constexpr int PAYLOAD_WINDOW_LOG = 27;
constexpr int PAYLOAD_JOB_SIZE = 4 << 20;
constexpr int PAYLOAD_OVERLAP_LOG = 6;

// The first bytes of the frame with these settings: magic, frame header descriptor 0x04
// (checksum, no content size, no dictionary ID, not single-segment), window descriptor 0x88.
constexpr uint8_t PAYLOAD_FRAME_HEADER_DESCRIPTOR = 0x04;
constexpr uint8_t PAYLOAD_WINDOW_DESCRIPTOR = 0x88;

constexpr uint64_t PAYLOAD_TRAILER_SIZE = 4;
constexpr uint64_t PAYLOAD_MAX_KERNEL_SIZE = 0xFFFFFFFF;

// Throws build_error for an empty kernel or one larger than the trailer can state; name is how
// the message calls the kernel ("the kernel", or with its path).
void check_kernel_size(uint64_t size, const std::string &name = "the kernel");

// Called now and then with the kernel bytes compressed so far and the kernel's size.
using compress_progress = std::function<void(uint64_t done, uint64_t total)>;

// Compresses the kernel into the payload bytes (frame + trailer), with as many workers as
// payload_workers_for allows. Throws build_error for a kernel
// that check_kernel_size refuses, a library failure, or a frame whose header differs from the
// one above. The progress callback may throw to abandon the compression.
std::vector<uint8_t> compress_payload(std::span<const uint8_t> kernel,
                                      const compress_progress &progress = {});

// The same with a chosen number of workers (at least 1) instead of the count that the machine's
// cores and available memory allow; the payload is the same whatever the count.
std::vector<uint8_t> compress_payload_with_workers(std::span<const uint8_t> kernel, int workers,
                                                   const compress_progress &progress = {});

// Throws build_error unless the frame starts with the magic and the two descriptors above.
void check_payload_frame_header(std::span<const uint8_t> frame);

}  // namespace mkimage
