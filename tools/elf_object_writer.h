// A writer of ELF64 little-endian AArch64 relocatable objects that hold read-only data sections
// and hidden global symbols defined in them: what the linker needs to place bytes made by a host
// tool into a program, with no assembler.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace mkimage {

class elf_object_writer {
public:
    // Adds an allocated, read-only section (SHT_PROGBITS, SHF_ALLOC) and returns its index. The
    // contents are not copied: they must stay valid until bytes() has run.
    uint16_t add_data_section(const std::string &name, std::span<const uint8_t> contents, uint64_t alignment);

    // Adds a global, hidden symbol at an offset into a section that add_data_section returned.
    void add_hidden_symbol(const std::string &name, uint16_t section, uint64_t offset, uint64_t size, uint8_t type);

    // The object file: the ELF header, the data sections, .symtab, .strtab and .shstrtab, then
    // the section header table.
    std::vector<uint8_t> bytes() const;

private:
    struct data_section {
        std::string name;
        std::span<const uint8_t> contents;
        uint64_t alignment;
    };
    struct symbol {
        std::string name;
        uint16_t section;
        uint64_t offset;
        uint64_t size;
        uint8_t type;
    };

    std::vector<data_section> sections_;
    std::vector<symbol> symbols_;
};

}  // namespace mkimage
