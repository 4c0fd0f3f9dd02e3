// The image file from the linked program: the zimg header, the PE32+ headers and the two sections
// `.text` and `.data`, every file offset equal to its RVA, no relocations.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/elf_reader.h"

namespace mkimage {

constexpr uint32_t PE_TEXT_ADDRESS = 0x1000;
constexpr uint32_t PE_SIZE_OF_HEADERS = 0x1000;
constexpr uint32_t PE_SECTION_ALIGNMENT = 0x1000;
constexpr uint32_t PE_FILE_ALIGNMENT = 0x200;
constexpr uint32_t PE_DATA_VIRTUAL_SIZE = 0x400;
constexpr uint32_t PE_DATA_RAW_SIZE = 0x200;
constexpr uint32_t PE_SECTION_TABLE_OFFSET = 0xF8;

// Lays the program out as the image file. The program must have `.text` at 0x1000 and `.data`
// at a 4 KiB boundary behind it; everything between them belongs to `.text`, whose size is the
// distance. Initialised data must fit the first 0x200 bytes of `.data`, zero-initialised data the
// 0x400. Sections that only a dynamic loader reads are left out when they lie elsewhere; any
// other allocated section outside the two is refused, as are missing `boot_image_entry`,
// `payload_start` and `payload_end` symbols. Throws build_error naming the problem.
std::vector<uint8_t> write_pe_image(const elf_image &elf);

}  // namespace mkimage
