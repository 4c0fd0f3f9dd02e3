/*
 * Wraps the payload and the code size in an ELF object in memory; each section is added before its
 * symbols, which need the index that add_data_section returns.
 */
#include "tools/payload_object.h"

#include <array>

#include "tools/elf_object_writer.h"
#include "tools/elf_reader.h"

namespace mkimage {

std::vector<uint8_t> payload_object(std::span<const uint8_t> payload, uint32_t kernel_code_size) {
    std::array<uint8_t, 4> code_size_bytes{};
    for (size_t i = 0; i < code_size_bytes.size(); ++i) {
        // Shifting fixes the byte order whatever the host's: 0x00230000 becomes 00 00 23 00.
        code_size_bytes[i] = static_cast<uint8_t>(kernel_code_size >> (8 * i));
    }

    elf_object_writer object;
    const uint16_t payload_section = object.add_data_section(".payload", payload, 8);
    object.add_hidden_symbol("payload_start", payload_section, 0, 0, STT_NOTYPE);
    // One past the last byte, so payload_end minus payload_start is the payload's full length.
    object.add_hidden_symbol("payload_end", payload_section, payload.size(), 0, STT_NOTYPE);
    const uint16_t code_size_section = object.add_data_section(".rodata.kernel_code_size", code_size_bytes, 4);
    object.add_hidden_symbol("kernel_code_size", code_size_section, 0, code_size_bytes.size(), STT_OBJECT);
    return object.bytes();
}

}  // namespace mkimage
