/*
 * Turns the bytes of a linked program into an elf_image, which owns copies of the section contents
 * and so does not depend on the input span. read_elf checks the header first, then loads the
 * section header table, since names, symbols and relocations are all reached through indexes into
 * it. The helpers between them follow those links and refuse an index or a section range that does
 * not fit by throwing build_error. The elf_image methods are plain linear searches over the
 * finished result.
 */
#include "tools/elf_reader.h"

#include <cstring>

#include "tools/build_error.h"
#include "tools/little_endian.h"

namespace mkimage {
namespace {

constexpr uint64_t RELA_SIZE = 24;
constexpr uint64_t REL_SIZE = 16;

struct raw_section {
    uint32_t name;
    uint32_t type;
    uint64_t flags;
    uint64_t address;
    uint64_t offset;
    uint64_t size;
    uint32_t link;
};

// The size test comes first: it makes the comparison of the magic valid and guarantees the whole
// 64-byte ELF header, so the later reads at fixed offsets up to 62 stay inside the file.
void check_header(std::span<const uint8_t> file) {
    if (file.size() < 64 || std::memcmp(file.data(), "\x7f" "ELF", 4) != 0) {
        throw build_error("the linked program is not an ELF file");
    }
    if (file[4] != 2 || file[5] != 1 || read_le<uint16_t>(file, 18) != EM_AARCH64) {
        throw build_error("the linked program is not a 64-bit little-endian AArch64 ELF file");
    }
}

std::vector<raw_section> read_section_headers(std::span<const uint8_t> file) {
    const uint64_t table = read_le<uint64_t>(file, 40);
    const uint16_t entry_size = read_le<uint16_t>(file, 58);
    const uint16_t count = read_le<uint16_t>(file, 60);
    // The entry size matters only when there are entries, so a file with no section headers may
    // hold any value here.
    if (count != 0 && entry_size != ELF_SECTION_HEADER_SIZE) {
        throw build_error("the linked program has an unexpected section header size");
    }
    std::vector<raw_section> sections;
    for (uint16_t i = 0; i < count; ++i) {
        // Entry 3 of a table at 0x2000 starts at 0x2000 + 3 * 64 = 0x20c0. The fields after the
        // link, from offset 44 on, are not kept.
        const uint64_t at = table + i * ELF_SECTION_HEADER_SIZE;
        sections.push_back({read_le<uint32_t>(file, at), read_le<uint32_t>(file, at + 4),
                            read_le<uint64_t>(file, at + 8), read_le<uint64_t>(file, at + 16),
                            read_le<uint64_t>(file, at + 24), read_le<uint64_t>(file, at + 32),
                            read_le<uint32_t>(file, at + 40)});
    }
    return sections;
}

std::span<const uint8_t> contents(std::span<const uint8_t> file, const raw_section &section) {
    // A SHT_NOBITS section has a size but no bytes in the file, so its range must not be checked
    // against the file.
    if (section.type == SHT_NOBITS) {
        return {};
    }
    // Subtracting, rather than adding offset and size, keeps a huge size from wrapping around.
    // With a file of 1000 bytes, offset 900 leaves 100, so a size of 200 is refused.
    if (section.offset > file.size() || file.size() - section.offset < section.size) {
        throw build_error("a section of the linked program lies beyond the end of the file");
    }
    return file.subspan(section.offset, section.size);
}

std::string string_at(std::span<const uint8_t> strings, uint64_t offset) {
    if (offset >= strings.size()) {
        throw build_error("the linked program has a name outside its string table");
    }
    const auto *start = reinterpret_cast<const char *>(strings.data() + offset);
    // The length is bounded by the end of the table, so a last name without its NUL ends there.
    return std::string(start, strnlen(start, strings.size() - offset));
}

// The result refers into the vector, so it is valid only while that vector is unchanged.
const raw_section &linked(const std::vector<raw_section> &sections, uint32_t index) {
    if (index >= sections.size()) {
        throw build_error("the linked program has a section link out of range");
    }
    return sections[index];
}

// The names of the symbols of a symbol table, by index.
std::vector<elf_symbol> read_symbols(std::span<const uint8_t> file, const std::vector<raw_section> &sections,
                                     const raw_section &table) {
    const auto symbols = contents(file, table);
    const auto strings = contents(file, linked(sections, table.link));
    std::vector<elf_symbol> result;
    // The null symbol at index 0 is kept, so that positions in the result equal the symbol indexes
    // that relocations use. A partial entry at the end is ignored.
    for (uint64_t at = 0; at + ELF_SYMBOL_SIZE <= symbols.size(); at += ELF_SYMBOL_SIZE) {
        // The low four bits of the info byte are the type and the high four the binding: 0x12
        // gives type 2, STT_FUNC.
        result.push_back({string_at(strings, read_le<uint32_t>(symbols, at)), read_le<uint64_t>(symbols, at + 8),
                          read_le<uint64_t>(symbols, at + 16), static_cast<uint8_t>(symbols[at + 4] & 0xf),
                          read_le<uint16_t>(symbols, at + 6)});
    }
    return result;
}

std::string symbol_name(const std::vector<elf_symbol> &symbols, uint64_t index) {
    if (index == 0) {
        return {};
    }
    if (index >= symbols.size()) {
        throw build_error("a relocation of the linked program names a symbol out of range");
    }
    return symbols[index].name;
}

void read_rel_section(std::span<const uint8_t> file, const std::vector<raw_section> &sections,
                      const raw_section &section, std::vector<elf_relocation> &out) {
    const uint64_t entry_size = section.type == SHT_RELA ? RELA_SIZE : REL_SIZE;
    const auto entries = contents(file, section);
    std::vector<elf_symbol> symbols;
    // Without a linked symbol table the list stays empty, and then only symbol index 0, which
    // means no symbol, gets past symbol_name.
    if (section.link != 0) {
        symbols = read_symbols(file, sections, linked(sections, section.link));
    }
    for (uint64_t at = 0; at + entry_size <= entries.size(); at += entry_size) {
        // The high half of the info word is the symbol index and the low half the relocation type:
        // 0x0000000500000101 is type 0x101 against symbol 5.
        const uint64_t info = read_le<uint64_t>(entries, at + 8);
        const int64_t addend = section.type == SHT_RELA ? static_cast<int64_t>(read_le<uint64_t>(entries, at + 16)) : 0;
        out.push_back({read_le<uint64_t>(entries, at), static_cast<uint32_t>(info), symbol_name(symbols, info >> 32),
                       addend});
    }
}

// Packed relative relocations: an even word is an address to relocate, an odd word a bitmap of
// the 63 words that follow the last address.
void read_relr_section(std::span<const uint8_t> file, const raw_section &section, std::vector<elf_relocation> &out) {
    // Take the words 0x1000 and 0x5. The first yields 0x1000 and sets next to 0x1008. The second
    // is odd; its bit 2 yields 0x1008 + 1 * 8 = 0x1010, and next moves on by 63 words to 0x1200,
    // ready for a further bitmap.
    const auto entries = contents(file, section);
    uint64_t next = 0;
    for (uint64_t at = 0; at + 8 <= entries.size(); at += 8) {
        const uint64_t word = read_le<uint64_t>(entries, at);
        if ((word & 1) == 0) {
            out.push_back({word, R_AARCH64_RELATIVE, {}, 0});
            next = word + 8;
            continue;
        }
        for (unsigned bit = 1; bit < 64; ++bit) {
            if (word >> bit & 1) {
                out.push_back({next + (bit - 1) * 8, R_AARCH64_RELATIVE, {}, 0});
            }
        }
        next += 63 * 8;
    }
}

}  // namespace

// The first section of that name wins. The pointer leads into the sections vector and lasts no
// longer than its elements.
const elf_section *elf_image::find_section(const std::string &name) const {
    for (const auto &section : sections) {
        if (section.name == name) {
            return &section;
        }
    }
    return nullptr;
}

std::optional<uint64_t> elf_image::symbol_address(const std::string &name) const {
    for (const auto &symbol : symbols) {
        // Undefined entries are passed over, so one cannot hide a definition of the same name
        // later in the table.
        if (symbol.name == name && symbol.section_index != 0) {
            return symbol.value;
        }
    }
    return std::nullopt;
}

std::string elf_image::symbol_at(uint64_t address) const {
    const elf_symbol *best = nullptr;
    for (const auto &symbol : symbols) {
        // Mapping symbols ($x, $d) mark code and data, they name nothing.
        if (symbol.name.empty() || symbol.name[0] == '$' || symbol.type == STT_FILE || symbol.type == STT_SECTION ||
            symbol.section_index == 0 || symbol.value > address) {
            continue;
        }
        if (address < symbol.value + symbol.size) {
            return symbol.name;
        }
        // Kept as the fallback for an address that no sized symbol covers. With symbols at 0x1000
        // (size 0x20) and 0x1040 (size 0), address 0x1030 gives the first and 0x1044 the second.
        if (!best || symbol.value > best->value) {
            best = &symbol;
        }
    }
    return best ? best->name : std::string();
}

elf_image read_elf(std::span<const uint8_t> file) {
    check_header(file);
    const auto raw = read_section_headers(file);
    const uint16_t names_index = read_le<uint16_t>(file, 62);
    // With no sections there is no name table to look up, and linked would refuse even index 0;
    // the sections then simply have no names.
    const auto names = raw.empty() ? std::span<const uint8_t>() : contents(file, linked(raw, names_index));

    elf_image image;
    image.entry = read_le<uint64_t>(file, 24);
    for (const auto &section : raw) {
        const auto bytes = contents(file, section);
        image.sections.push_back({names.empty() ? std::string() : string_at(names, section.name), section.type,
                                  section.flags, section.address, section.size,
                                  std::vector<uint8_t>(bytes.begin(), bytes.end())});
        // This stands before the SHF_ALLOC test because .symtab is normally not allocated and
        // would be skipped by it.
        if (section.type == SHT_SYMTAB) {
            image.symbols = read_symbols(file, raw, section);
        }
        // Relocation sections that are not allocated are not loaded with the program, so they do
        // not count as work for a loader.
        if ((section.flags & SHF_ALLOC) == 0) {
            continue;
        }
        if (section.type == SHT_RELA || section.type == SHT_REL) {
            read_rel_section(file, raw, section, image.dynamic_relocations);
        } else if (section.type == SHT_RELR) {
            read_relr_section(file, section, image.dynamic_relocations);
        }
    }
    return image;
}

}  // namespace mkimage
