// A reader for the linked AArch64 ELF program: its sections, its symbols and the relocations it
// leaves for a dynamic loader, which is all the image builder needs from it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace mkimage {

constexpr uint16_t EM_AARCH64 = 183;
constexpr uint64_t ELF_SECTION_HEADER_SIZE = 64;
constexpr uint64_t ELF_SYMBOL_SIZE = 24;

constexpr uint32_t SHT_PROGBITS = 1;
constexpr uint32_t SHT_SYMTAB = 2;
constexpr uint32_t SHT_STRTAB = 3;
constexpr uint32_t SHT_RELA = 4;
constexpr uint32_t SHT_HASH = 5;
constexpr uint32_t SHT_DYNAMIC = 6;
constexpr uint32_t SHT_NOBITS = 8;
constexpr uint32_t SHT_REL = 9;
constexpr uint32_t SHT_DYNSYM = 11;
constexpr uint32_t SHT_RELR = 19;
constexpr uint32_t SHT_GNU_HASH = 0x6ffffff6;

constexpr uint64_t SHF_WRITE = 0x1;
constexpr uint64_t SHF_ALLOC = 0x2;
constexpr uint64_t SHF_EXECINSTR = 0x4;

constexpr uint32_t R_AARCH64_RELATIVE = 1027;

struct elf_section {
    std::string name;
    uint32_t type = 0;
    uint64_t flags = 0;
    uint64_t address = 0;
    uint64_t size = 0;
    std::vector<uint8_t> data;  // empty for SHT_NOBITS
};

constexpr uint8_t STT_NOTYPE = 0;
constexpr uint8_t STT_OBJECT = 1;
constexpr uint8_t STT_FUNC = 2;
constexpr uint8_t STT_SECTION = 3;
constexpr uint8_t STT_FILE = 4;

struct elf_symbol {
    std::string name;
    uint64_t value = 0;
    uint64_t size = 0;
    uint8_t type = 0;            // STT_*
    uint16_t section_index = 0;  // 0 when undefined
};

// A relocation that a loader would apply: from an allocated SHT_RELA, SHT_REL or SHT_RELR section.
struct elf_relocation {
    uint64_t offset = 0;
    uint32_t type = 0;
    std::string symbol;  // empty when it names none (a relative relocation)
    int64_t addend = 0;  // 0 for SHT_REL and SHT_RELR, whose addend is in the relocated word
};

struct elf_image {
    uint64_t entry = 0;
    std::vector<elf_section> sections;
    std::vector<elf_symbol> symbols;  // from .symtab
    std::vector<elf_relocation> dynamic_relocations;

    const elf_section *find_section(const std::string &name) const;
    std::optional<uint64_t> symbol_address(const std::string &name) const;
    // The named symbol whose [value, value + size) holds the address, or else the nearest one
    // below it; empty when there is none.
    std::string symbol_at(uint64_t address) const;
};

// Parses a 64-bit little-endian AArch64 ELF file; throws build_error when it is not one or is
// malformed.
elf_image read_elf(std::span<const uint8_t> file);

}  // namespace mkimage
