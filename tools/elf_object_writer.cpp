#include "tools/elf_object_writer.h"

#include <stdexcept>

#include "tools/elf_reader.h"

namespace mkimage {
namespace {

constexpr uint16_t ET_REL = 1;
constexpr uint32_t EV_CURRENT = 1;
constexpr uint8_t ELFCLASS64 = 2;
constexpr uint8_t ELFDATA2LSB = 1;

constexpr uint8_t STB_GLOBAL = 1;
constexpr uint8_t STV_HIDDEN = 2;

constexpr uint64_t HEADER_SIZE = 64;

// Appends little-endian fields to a growing file.
class byte_sink {
public:
    template <typename T>
    void put(T value) {
        for (size_t i = 0; i < sizeof(T); ++i) {
            bytes_.push_back(static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i)));
        }
    }
    void put(std::span<const uint8_t> data) { bytes_.insert(bytes_.end(), data.begin(), data.end()); }
    void put(const std::string &text) { bytes_.insert(bytes_.end(), text.begin(), text.end()); }
    // Zero bytes up to the offset, if the file is not that long yet.
    void pad_to(uint64_t offset) {
        if (offset > bytes_.size()) {
            bytes_.resize(offset, 0);
        }
    }
    uint64_t size() const { return bytes_.size(); }
    std::vector<uint8_t> take() { return std::move(bytes_); }

private:
    std::vector<uint8_t> bytes_;
};

// A string table: NUL-terminated names behind a leading NUL, each found by its offset.
class string_table {
public:
    uint32_t add(const std::string &name) {
        const auto offset = static_cast<uint32_t>(text_.size());
        text_ += name;
        text_ += '\0';
        return offset;
    }
    std::span<const uint8_t> contents() const {
        return {reinterpret_cast<const uint8_t *>(text_.data()), text_.size()};
    }

private:
    std::string text_ = std::string(1, '\0');
};

// One entry of the section header table, with its place in the file once laid out.
struct section_entry {
    uint32_t name = 0;
    uint32_t type = 0;
    uint64_t flags = 0;
    std::span<const uint8_t> contents;
    uint32_t link = 0;
    uint32_t info = 0;
    uint64_t alignment = 1;
    uint64_t entry_size = 0;
    uint64_t offset = 0;
};

uint64_t align_up(uint64_t value, uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// Places each section's contents behind the header at its alignment; returns where the section
// header table goes.
uint64_t lay_out(std::vector<section_entry> &sections) {
    uint64_t offset = HEADER_SIZE;
    for (auto &section : sections) {
        if (section.type == 0) {
            continue;  // the null section has no contents
        }
        section.offset = align_up(offset, section.alignment);
        offset = section.offset + section.contents.size();
    }
    return align_up(offset, 8);
}

void put_file_header(byte_sink &out, uint64_t section_table, uint16_t section_count, uint16_t names_index) {
    out.put(std::string("\x7f" "ELF"));
    out.put(ELFCLASS64);
    out.put(ELFDATA2LSB);
    out.put(static_cast<uint8_t>(EV_CURRENT));
    out.pad_to(16);  // OS ABI 0 (none), ABI version 0, padding
    out.put(ET_REL);
    out.put(EM_AARCH64);
    out.put(EV_CURRENT);
    out.put(uint64_t{0});  // e_entry
    out.put(uint64_t{0});  // e_phoff: no program headers in an object
    out.put(section_table);
    out.put(uint32_t{0});  // e_flags
    out.put(static_cast<uint16_t>(HEADER_SIZE));
    out.put(uint16_t{0});  // e_phentsize
    out.put(uint16_t{0});  // e_phnum
    out.put(static_cast<uint16_t>(ELF_SECTION_HEADER_SIZE));
    out.put(section_count);
    out.put(names_index);
}

void put_section_header(byte_sink &out, const section_entry &section) {
    out.put(section.name);
    out.put(section.type);
    out.put(section.flags);
    out.put(uint64_t{0});  // sh_addr: an object is not placed yet
    out.put(section.offset);
    out.put(static_cast<uint64_t>(section.contents.size()));
    out.put(section.link);
    out.put(section.info);
    out.put(section.alignment);
    out.put(section.entry_size);
}

}  // namespace

uint16_t elf_object_writer::add_data_section(const std::string &name, std::span<const uint8_t> contents,
                                             uint64_t alignment) {
    sections_.push_back({name, contents, alignment});
    return static_cast<uint16_t>(sections_.size());  // index 0 is the null section
}

void elf_object_writer::add_hidden_symbol(const std::string &name, uint16_t section, uint64_t offset, uint64_t size,
                                          uint8_t type) {
    if (section == 0 || section > sections_.size()) {
        throw std::logic_error("symbol " + name + " in a section the object does not have");
    }
    symbols_.push_back({name, section, offset, size, type});
}

std::vector<uint8_t> elf_object_writer::bytes() const {
    string_table section_names;
    string_table symbol_names;

    // The symbol table: the null symbol, then the symbols, all global (so the first non-local
    // one, the table's sh_info, is 1).
    byte_sink symbol_table;
    symbol_table.pad_to(ELF_SYMBOL_SIZE);
    for (const auto &entry : symbols_) {
        symbol_table.put(symbol_names.add(entry.name));
        symbol_table.put(static_cast<uint8_t>(STB_GLOBAL << 4 | entry.type));
        symbol_table.put(STV_HIDDEN);
        symbol_table.put(entry.section);
        symbol_table.put(entry.offset);
        symbol_table.put(entry.size);
    }
    const std::vector<uint8_t> symbols = symbol_table.take();

    std::vector<section_entry> sections(1);  // the null section
    for (const auto &data : sections_) {
        sections.push_back({.name = section_names.add(data.name), .type = SHT_PROGBITS, .flags = SHF_ALLOC,
                            .contents = data.contents, .alignment = data.alignment});
    }
    const auto symtab_index = static_cast<uint32_t>(sections.size());
    sections.push_back({.name = section_names.add(".symtab"), .type = SHT_SYMTAB, .contents = symbols,
                        .link = symtab_index + 1, .info = 1, .alignment = 8, .entry_size = ELF_SYMBOL_SIZE});
    sections.push_back({.name = section_names.add(".strtab"), .type = SHT_STRTAB, .contents = symbol_names.contents()});
    const uint32_t shstrtab_name = section_names.add(".shstrtab");
    sections.push_back({.name = shstrtab_name, .type = SHT_STRTAB, .contents = section_names.contents()});

    const uint64_t section_table = lay_out(sections);
    byte_sink out;
    put_file_header(out, section_table, static_cast<uint16_t>(sections.size()),
                    static_cast<uint16_t>(sections.size() - 1));
    for (const auto &section : sections) {
        out.pad_to(section.offset);
        out.put(section.contents);
    }
    out.pad_to(section_table);
    for (const auto &section : sections) {
        put_section_header(out, section);
    }
    return out.take();
}

}  // namespace mkimage
