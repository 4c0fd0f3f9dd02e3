/*
 * Turns the linked ELF program into a PE image in which every file offset equals the address the
 * program was linked at, so an address indexes the file buffer directly. The bounds of .text and
 * .data are settled first, and the symbol checks, section copies and headers all rely on them. The
 * buffer starts as the whole memory image, filled with zeros; it is cut to the file's length only
 * after the part to be dropped has been checked. The headers come last and write only their
 * non-zero fields, counting on the zero fill for the others.
 */
#include "tools/pe_writer.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "boot/image_layout.h"
#include "tools/build_error.h"
#include "tools/hex_text.h"
#include "tools/little_endian.h"
#include "tools/payload_compressor.h"

namespace mkimage {
namespace {

// The 4 bytes skipped are the "PE\0\0" signature.
constexpr uint32_t COFF_HEADER_OFFSET = ZIMG_PE_HEADER_OFFSET + 4;
constexpr uint32_t OPTIONAL_HEADER_OFFSET = COFF_HEADER_OFFSET + 20;
// 112 bytes of fixed PE32+ fields and DATA_DIRECTORY_COUNT entries of 8 bytes: 112 + 6 * 8 = 160 =
// 0xA0. A change to the count must change this size too.
constexpr uint16_t OPTIONAL_HEADER_SIZE = 0xA0;
constexpr uint16_t MACHINE_AARCH64 = 0xAA64;
constexpr uint16_t EXECUTABLE_IMAGE_STRIPPED = 0x0206;  // executable, line numbers and debug info stripped
constexpr uint16_t PE32_PLUS_MAGIC = 0x20B;
constexpr uint16_t SUBSYSTEM_EFI_APPLICATION = 10;
constexpr uint16_t DLL_NX_COMPATIBLE = 0x0100;
constexpr uint32_t DATA_DIRECTORY_COUNT = 6;
constexpr uint32_t TEXT_CHARACTERISTICS = 0x60000020;  // code, execute, read
constexpr uint32_t DATA_CHARACTERISTICS = 0xC0000040;  // initialised data, read, write

// A PE loader looks for the section table directly behind the optional header, so the offset from
// the layout header must agree with the sizes used here.
static_assert(OPTIONAL_HEADER_OFFSET + OPTIONAL_HEADER_SIZE == PE_SECTION_TABLE_OFFSET);

// Where the two sections lie in the address space (and so in the file).
struct image_regions {
    // This is .data's address, not the end of the .text section's contents, so the padding between
    // them counts as text.
    uint64_t text_end;  // also the start of .data
    uint64_t data_end() const { return text_end + PE_DATA_VIRTUAL_SIZE; }
};

// Addresses narrowed to the 32 bits of the header fields; find_symbols fills them after its range
// checks. payload_size leaves out the size trailer.
struct image_symbols {
    uint32_t entry;
    uint32_t payload_offset;
    uint32_t payload_size;
};

// Tells by type, not by name, the sections that serve dynamic linking. place_sections may drop
// these when they lie outside the image; a section of another type there is an error.
bool only_for_a_loader(const elf_section &section) {
    switch (section.type) {
    case SHT_DYNAMIC:
    case SHT_DYNSYM:
    case SHT_STRTAB:
    case SHT_HASH:
    case SHT_GNU_HASH:
    case SHT_RELA:
    case SHT_REL:
    case SHT_RELR:
        return true;
    default:
        return false;
    }
}

std::string where(const elf_section &section) {
    return "section " + section.name + " at " + hex(section.address) + " (size " + hex(section.size) + ")";
}

const elf_section &required_section(const elf_image &elf, const char *name) {
    const elf_section *section = elf.find_section(name);
    if (!section) {
        throw build_error(std::string("the linked program has no ") + name + " section");
    }
    return *section;
}

image_regions find_regions(const elf_image &elf) {
    const elf_section &text = required_section(elf, ".text");
    const elf_section &data = required_section(elf, ".data");
    if (text.address != PE_TEXT_ADDRESS) {
        throw build_error("the linked program's .text starts at " + hex(text.address) + " instead of " +
                          hex(PE_TEXT_ADDRESS));
    }
    // The last condition refuses an empty .text, which would pass the first two with .data at the
    // same address. A .text that ends at 0x3345 accepts .data at 0x4000, but not at 0x3400 or
    // 0x3000.
    if (data.address % PE_SECTION_ALIGNMENT != 0 || data.address < text.address + text.size ||
        data.address == PE_TEXT_ADDRESS) {
        throw build_error("the linked program's .data at " + hex(data.address) +
                          " does not start on the 4 KiB boundary behind .text");
    }
    // Keeps the addresses and sizes derived from the regions within 32 bits, so the later casts to
    // uint32_t lose nothing.
    if (data.address + PE_DATA_VIRTUAL_SIZE > UINT32_MAX) {
        throw build_error("the linked program is too large for a PE image (" + hex(data.address) + " bytes of code)");
    }
    return {data.address};
}

// Copies every allocated section into the bytes of the region it lies in; the file buffer holds
// .data in full, the zero-initialised part included.
void place_sections(const elf_image &elf, const image_regions &regions, std::vector<uint8_t> &file) {
    for (const auto &section : elf.sections) {
        // Sections without SHF_ALLOC, such as debug information, take no memory at run time and
        // have no place in the image.
        if ((section.flags & SHF_ALLOC) == 0 || section.size == 0) {
            continue;
        }
        const uint64_t start = section.address;
        const uint64_t end = start + section.size;
        // A section must fit entirely into one region. One that crosses text_end fits neither and
        // is refused, because its two parts would get different access rights.
        const bool in_text = start >= PE_TEXT_ADDRESS && end <= regions.text_end;
        const bool in_data = start >= regions.text_end && end <= regions.data_end();
        if (!in_text && !in_data) {
            // Even a loader's section is dropped only when it lies wholly before .text or behind
            // .data. Inside a region it is copied like the others, and across an outer edge it is
            // an error.
            if (only_for_a_loader(section) && (end <= PE_TEXT_ADDRESS || start >= regions.data_end())) {
                continue;
            }
            throw build_error(where(section) + " lies outside the image's .text and .data");
        }
        std::copy(section.data.begin(), section.data.end(), file.begin() + static_cast<ptrdiff_t>(start));
    }
}

// The file holds only the first 0x200 bytes of .data; the firmware zero-fills the rest, so any
// byte there that is not zero would be lost.
void check_zero_initialised_part(const elf_image &elf, const image_regions &regions, const std::vector<uint8_t> &file) {
    // The scan reads the assembled buffer, not the section types, so explicit zeros are as
    // acceptable as .bss. With text_end at 0x40000 it starts at 0x40200.
    const uint64_t raw_end = regions.text_end + PE_DATA_RAW_SIZE;
    for (uint64_t at = raw_end; at < regions.data_end(); ++at) {
        if (file[at] != 0) {
            throw build_error("initialised data at " + hex(at) + " (" + elf.symbol_at(at) + ") lies beyond the first " +
                              hex(PE_DATA_RAW_SIZE) + " bytes of .data");
        }
    }
}

uint64_t required_symbol(const elf_image &elf, const char *name) {
    const auto address = elf.symbol_address(name);
    if (!address) {
        throw build_error(std::string("the linked program has no symbol ") + name);
    }
    return *address;
}

image_symbols find_symbols(const elf_image &elf, const image_regions &regions) {
    const uint64_t entry = required_symbol(elf, "boot_image_entry");
    const uint64_t start = required_symbol(elf, "payload_start");
    const uint64_t end = required_symbol(elf, "payload_end");
    if (entry < PE_TEXT_ADDRESS || entry >= regions.text_end) {
        throw build_error("boot_image_entry at " + hex(entry) + " lies outside .text");
    }
    // The last condition leaves room for the trailer and keeps the subtraction below from
    // wrapping. A payload at [0x20000, 0x20104) gives a payload_size of 0x100.
    if (start < PE_TEXT_ADDRESS || end > regions.text_end || end < start + PAYLOAD_TRAILER_SIZE) {
        throw build_error("the payload [" + hex(start) + ", " + hex(end) + ") does not lie in .text with its trailer");
    }
    return {static_cast<uint32_t>(entry), static_cast<uint32_t>(start),
            static_cast<uint32_t>(end - start - PAYLOAD_TRAILER_SIZE)};
}

// The copies leave out the strings' terminators, so bytes behind a name are zero only because the
// buffer was. Both payload fields describe the zstd frame alone, without its trailer.
void write_zimg_header(std::vector<uint8_t> &file, const image_symbols &symbols) {
    std::memcpy(&file[offsetof(zimg_header, mz_magic)], "MZ", 2);
    std::memcpy(&file[offsetof(zimg_header, signature)], "zimg", 4);
    write_le<uint32_t>(file, offsetof(zimg_header, payload_offset), symbols.payload_offset);
    write_le<uint32_t>(file, offsetof(zimg_header, payload_size), symbols.payload_size);
    std::memcpy(&file[offsetof(zimg_header, compression_name)], "zstd", 4);
    write_le<uint32_t>(file, offsetof(zimg_header, image_magic), ZIMG_IMAGE_MAGIC);
    write_le<uint32_t>(file, offsetof(zimg_header, pe_header_offset), ZIMG_PE_HEADER_OFFSET);
}

void write_coff_header(std::vector<uint8_t> &file) {
    std::memcpy(&file[ZIMG_PE_HEADER_OFFSET], "PE\0\0", 4);
    const uint32_t coff = COFF_HEADER_OFFSET;
    write_le<uint16_t>(file, coff + 0, MACHINE_AARCH64);
    // Must match the number of headers that write_section_table writes.
    write_le<uint16_t>(file, coff + 2, 2);  // NumberOfSections
    // TimeDateStamp, PointerToSymbolTable and NumberOfSymbols stay 0.
    write_le<uint16_t>(file, coff + 16, OPTIONAL_HEADER_SIZE);
    write_le<uint16_t>(file, coff + 18, EXECUTABLE_IMAGE_STRIPPED);
}

// Fields not written stay 0: linker, OS and subsystem versions, Win32VersionValue, CheckSum,
// stack and heap sizes, LoaderFlags and all six data directories.
void write_optional_header(std::vector<uint8_t> &file, const image_regions &regions, const image_symbols &symbols) {
    const uint32_t opt = OPTIONAL_HEADER_OFFSET;
    write_le<uint16_t>(file, opt + 0, PE32_PLUS_MAGIC);
    // Counts the padding up to .data, and so equals the .text size in the section table.
    write_le<uint32_t>(file, opt + 4, static_cast<uint32_t>(regions.text_end - PE_TEXT_ADDRESS));  // SizeOfCode
    write_le<uint32_t>(file, opt + 8, PE_DATA_VIRTUAL_SIZE);                                       // SizeOfInitializedData
    write_le<uint32_t>(file, opt + 16, symbols.entry);                                             // AddressOfEntryPoint
    write_le<uint32_t>(file, opt + 20, PE_TEXT_ADDRESS);                                           // BaseOfCode
    // ImageBase, the 8 bytes before this field, also stays 0: the linked addresses are already
    // relative to the image's start.
    write_le<uint32_t>(file, opt + 32, PE_SECTION_ALIGNMENT);
    write_le<uint32_t>(file, opt + 36, PE_FILE_ALIGNMENT);
    write_le<uint16_t>(file, opt + 44, 3);                                                         // MajorImageVersion
    // Covers .data at its full virtual size, so it exceeds the length of the file, which holds
    // only the raw part.
    write_le<uint32_t>(file, opt + 56, static_cast<uint32_t>(regions.data_end()));                 // SizeOfImage
    write_le<uint32_t>(file, opt + 60, PE_SIZE_OF_HEADERS);
    write_le<uint16_t>(file, opt + 68, SUBSYSTEM_EFI_APPLICATION);
    write_le<uint16_t>(file, opt + 70, DLL_NX_COMPATIBLE);
    // The directories themselves stay zero, which marks each as absent, but their space is part of
    // OPTIONAL_HEADER_SIZE.
    write_le<uint32_t>(file, opt + 108, DATA_DIRECTORY_COUNT);
}

// The name field has 8 bytes and takes no terminator when full, so name may have at most 8
// characters; a longer one would run into the virtual size. Relocation and line-number fields stay
// 0.
void write_section_header(std::vector<uint8_t> &file, uint32_t at, const char *name, uint32_t address,
                          uint32_t virtual_size, uint32_t raw_size, uint32_t characteristics) {
    std::memcpy(&file[at], name, std::strlen(name));
    write_le<uint32_t>(file, at + 8, virtual_size);
    write_le<uint32_t>(file, at + 12, address);
    write_le<uint32_t>(file, at + 16, raw_size);
    write_le<uint32_t>(file, at + 20, address);  // PointerToRawData: every file offset is its RVA
    write_le<uint32_t>(file, at + 36, characteristics);
}

void write_section_table(std::vector<uint8_t> &file, const image_regions &regions) {
    const auto text_size = static_cast<uint32_t>(regions.text_end - PE_TEXT_ADDRESS);
    const auto data_address = static_cast<uint32_t>(regions.text_end);
    // Raw and virtual size are equal, so the file carries .text with its padding and .data's bytes
    // follow at their own address.
    write_section_header(file, PE_SECTION_TABLE_OFFSET, ".text", PE_TEXT_ADDRESS, text_size, text_size,
                         TEXT_CHARACTERISTICS);
    // A section header is 40 bytes long. The raw size below the virtual size is what makes the
    // firmware supply the remaining zeros.
    write_section_header(file, PE_SECTION_TABLE_OFFSET + 40, ".data", data_address, PE_DATA_VIRTUAL_SIZE,
                         PE_DATA_RAW_SIZE, DATA_CHARACTERISTICS);
}

}  // namespace

std::vector<uint8_t> write_pe_image(const elf_image &elf) {
    const image_regions regions = find_regions(elf);
    const image_symbols symbols = find_symbols(elf, regions);
    // Sized for .data's full virtual extent, so that place_sections can copy any accepted section
    // without a further bounds check.
    std::vector<uint8_t> file(regions.data_end(), 0);
    place_sections(elf, regions, file);
    check_zero_initialised_part(elf, regions, file);
    // Has to follow the check above: the bytes cut off here are gone from the file, and the check
    // reads up to data_end.
    file.resize(regions.text_end + PE_DATA_RAW_SIZE);
    write_zimg_header(file, symbols);
    write_coff_header(file);
    write_optional_header(file, regions, symbols);
    write_section_table(file, regions);
    return file;
}

}  // namespace mkimage
