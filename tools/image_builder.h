// Kernel in, image file out: the steps of one build, each refusing with a build_error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tools/payload_compressor.h"
#include "tools/stub_linker.h"

namespace mkimage {

struct build_request {
    std::string kernel_path;
    std::string output_path;
    std::optional<uint64_t> code_size;  // else read from the kernel's PE section table
    link_tools tools;
};

struct build_summary {
    uint64_t kernel_size = 0;
    uint64_t code_size = 0;
    uint64_t memory_size = 0;   // what the payload decompresses to: more than the kernel when padded
    uint64_t payload_size = 0;  // frame and trailer
    uint64_t image_size = 0;
};

// Builds the image file. Nothing appears under the output path unless the whole build succeeds.
build_summary build_image(const build_request &request, const compress_progress &progress = {});

}  // namespace mkimage
