// Linking the boot image's code around a payload: the payload and the kernel's code-region size
// become an object of their own, which the linker joins with the image's archives by the image's
// linker script.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace mkimage {

struct link_tools {
    std::string clang;          // assembles payload.S
    std::string lld;            // links the program
    std::string image_dir;      // holds libquarn_image.a, libzstd_decoder.a and libfdt.a
    std::string linker_script;  // the image's layout
};

// The assembly source that defines payload_start, payload_end (around payload.bin) and
// kernel_code_size.
std::string payload_assembly(uint32_t kernel_code_size);

// The linker's command line for payload.o in the current directory and output image.elf.
std::vector<std::string> link_command(const link_tools &tools);

// The linked ELF program, assembled and linked in a temporary directory that is removed
// afterwards. Throws build_error with the tool's own messages when a step fails.
std::vector<uint8_t> link_stub(std::span<const uint8_t> payload, uint32_t kernel_code_size, const link_tools &tools);

}  // namespace mkimage
