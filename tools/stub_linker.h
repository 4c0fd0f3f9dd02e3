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
    std::string lld;            // links the program
    std::string image_dir;      // holds the image's archives
    std::string linker_script;  // the image's layout
};

// The archives of the image's code, in the order the linker is given them.
constexpr const char *IMAGE_ARCHIVES[] = {"libquarn_image.a", "libzstd_decoder.a", "libfdt.a"};

// The linker's command line for payload.o in the current directory and output image.elf.
std::vector<std::string> link_command(const link_tools &tools);

// The linked ELF program, linked in a temporary directory that is removed afterwards. Throws
// build_error naming the file when an archive or the linker script is missing, and with the
// linker's own messages when the link fails.
std::vector<uint8_t> link_stub(std::span<const uint8_t> payload, uint32_t kernel_code_size, const link_tools &tools);

}  // namespace mkimage
