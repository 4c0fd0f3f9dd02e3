/*
 * Finds the dynamic relocations that the program's code depends on. find_needed_relocations()
 * keeps each one outside the GOT and, for a GOT slot, asks find_instruction_using() whether code
 * touches it. That search takes the executable bytes from code_ranges() and has scan() decode them
 * one 4-byte word at a time, with pair_uses() following an ADRP to the instruction that completes
 * its address. describe() words a result for a message.
 */
#include "tools/relocation_check.h"

#include <algorithm>

#include "tools/hex_text.h"
#include "tools/little_endian.h"

namespace mkimage {
namespace {

constexpr uint64_t SLOT_SIZE = 8;

// A half-open range: end is the first address past it.
struct address_range {
    uint64_t start = 0;
    uint64_t end = 0;

    bool contains(uint64_t address, uint64_t size) const { return address >= start && address + size <= end; }
    // One shared byte is enough. A 16-byte load from 0x2008 overlaps a slot at 0x2010, although it
    // starts below it.
    bool overlaps(uint64_t address, uint64_t size) const { return address < end && start < address + size; }
};

// How far behind an ADRP the compiler may schedule the instruction that completes the address.
constexpr uint64_t PAIR_WINDOW = 64;

int64_t sign_extend(uint64_t value, unsigned bits) {
    // Flipping the sign bit and subtracting it again carries the sign upwards: with 21 bits,
    // 0x1FFFFF becomes 0x0FFFFF, and less 0x100000 that is -1. Bits above the given width must be
    // clear on entry.
    const uint64_t sign = uint64_t{1} << (bits - 1);
    return static_cast<int64_t>((value ^ sign) - sign);
}

unsigned rd(uint32_t insn) { return insn & 0x1F; }
unsigned rn(uint32_t insn) { return (insn >> 5) & 0x1F; }

// ADRP and ADR differ only in bit 31. The mask leaves out bits 30:29, which hold part of the
// immediate.
bool is_adrp(uint32_t insn) { return (insn & 0x9F000000) == 0x90000000; }
bool is_adr(uint32_t insn) { return (insn & 0x9F000000) == 0x10000000; }
// Bit 26 and the size bits are not tested here or in the next test, so SIMD registers and every
// access width match.
bool is_load_literal(uint32_t insn) { return (insn & 0x3B000000) == 0x18000000; }
bool is_load_store_unsigned(uint32_t insn) { return (insn & 0x3B000000) == 0x39000000; }
// The mask includes the shift bit, so an ADD whose immediate is shifted left by 12 does not match.
bool is_add_immediate64(uint32_t insn) { return (insn & 0xFFC00000) == 0x91000000; }

int64_t adr_immediate(uint32_t insn) {
    // The immediate is split: its upper 19 bits sit at 23:5 and its lowest two at 30:29.
    return sign_extend((((insn >> 5) & 0x7FFFF) << 2) | ((insn >> 29) & 3), 21);
}

uint64_t adrp_page(uint32_t insn, uint64_t pc) {
    // The offset counts 4 KiB pages from the page of the instruction, not from the instruction: at
    // 0x1234 an immediate of 1 gives 0x2000. A negative offset works through unsigned wrap-around.
    return (pc & ~uint64_t{0xFFF}) + static_cast<uint64_t>(adr_immediate(insn) * 4096);
}

// Access size of an LDR/STR (unsigned offset) as a power of two; SIMD registers go up to 16 bytes.
unsigned access_scale(uint32_t insn) {
    const unsigned size = insn >> 30;
    const bool simd = (insn >> 26) & 1;
    // For SIMD, bit 23 adds 4 to the size field, so size 0 with that bit set gives scale 4, a
    // 16-byte access.
    return simd ? (((insn >> 22) & 2) << 1) | size : size;
}

// The instructions that follow an ADRP and complete an address from its register.
bool pair_uses(std::span<const uint8_t> code, uint64_t base, uint64_t index, const address_range &slot) {
    const uint32_t adrp = read_le<uint32_t>(code, index * 4);
    const unsigned reg = rd(adrp);
    const uint64_t page = adrp_page(adrp, base + index * 4);
    const uint64_t count = code.size() / 4;
    // The window counts instructions, not bytes, and the bound on count keeps the reads inside the
    // code.
    for (uint64_t next = index + 1; next < count && next <= index + PAIR_WINDOW; ++next) {
        const uint32_t insn = read_le<uint32_t>(code, next * 4);
        if (is_load_store_unsigned(insn) && rn(insn) == reg) {
            const unsigned scale = access_scale(insn);
            // The offset field counts units of the access size: on page 0x2000, an 8-byte load
            // with field 2 reaches 0x2000 + (2 << 3) = 0x2010.
            if (slot.overlaps(page + (((insn >> 10) & 0xFFF) << scale), uint64_t{1} << scale)) {
                return true;
            }
        } else if (is_add_immediate64(insn) && rn(insn) == reg) {
            // An ADD touches no memory, so only the address it computes is tested, as a single
            // byte; its immediate is not scaled.
            if (slot.overlaps(page + ((insn >> 10) & 0xFFF), 1)) {
                return true;
            }
        }
        // The register now holds another address.
        if ((is_adrp(insn) || is_adr(insn)) && rd(insn) == reg) {
            // Only a new ADRP or ADR on the register ends the search. Other instructions that
            // overwrite it do not, which leans towards reporting a use.
            break;
        }
    }
    return false;
}

std::optional<uint64_t> scan(std::span<const uint8_t> code, uint64_t base, const address_range &slot) {
    const uint64_t slot_page = slot.start & ~uint64_t{0xFFF};
    for (uint64_t index = 0; index < code.size() / 4; ++index) {
        const uint32_t insn = read_le<uint32_t>(code, index * 4);
        const uint64_t pc = base + index * 4;
        if (is_adrp(insn)) {
            // The page comparison comes first, so the following instructions are decoded only for
            // an ADRP that names the slot's page.
            if (adrp_page(insn, pc) == slot_page && pair_uses(code, base, index, slot)) {
                return pc;
            }
        } else if (is_adr(insn)) {
            if (slot.overlaps(pc + static_cast<uint64_t>(adr_immediate(insn)), 1)) {
                return pc;
            }
        } else if (is_load_literal(insn)) {
            // The literal offset is a signed count of words: a field of 0x7FFFF means -1, the word
            // just before the instruction.
            if (slot.overlaps(pc + static_cast<uint64_t>(sign_extend((insn >> 5) & 0x7FFFF, 19) * 4), 4)) {
                return pc;
            }
        }
    }
    return std::nullopt;
}

// The executable bytes to scan: each executable section, without the payload that it may hold.
std::vector<std::pair<uint64_t, std::span<const uint8_t>>> code_ranges(const elf_image &elf) {
    const auto payload_start = elf.symbol_address("payload_start");
    const auto payload_end = elf.symbol_address("payload_end");
    std::vector<std::pair<uint64_t, std::span<const uint8_t>>> ranges;
    for (const auto &section : elf.sections) {
        // Both flags are required, and a section without file bytes has nothing to decode.
        if ((section.flags & (SHF_ALLOC | SHF_EXECINSTR)) != (SHF_ALLOC | SHF_EXECINSTR) || section.data.empty()) {
            continue;
        }
        const std::span<const uint8_t> bytes(section.data);
        const uint64_t end = section.address + bytes.size();
        // A section is split only when both symbols exist, are in order and lie within it;
        // otherwise it is scanned whole.
        if (payload_start && payload_end && *payload_start >= section.address && *payload_end <= end &&
            *payload_start <= *payload_end) {
            ranges.emplace_back(section.address, bytes.first(*payload_start - section.address));
            // Instructions after the payload start on the next word boundary.
            const uint64_t resume = std::min(end, (*payload_end + 3) & ~uint64_t{3});
            // A payload ending at 0x1235 resumes at 0x1238; the cap at end keeps subspan() in
            // range when the payload closes the section. The base moves along with the bytes,
            // because PC-relative targets are computed from it.
            ranges.emplace_back(resume, bytes.subspan(resume - section.address));
        } else {
            ranges.emplace_back(section.address, bytes);
        }
    }
    return ranges;
}

bool in_got(const elf_image &elf, uint64_t offset) {
    for (const auto &section : elf.sections) {
        // The whole 8-byte slot must lie inside the section, not just its first byte.
        if ((section.name == ".got" || section.name == ".got.plt") &&
            address_range{section.address, section.address + section.size}.contains(offset, SLOT_SIZE)) {
            return true;
        }
    }
    return false;
}

std::string type_name(uint32_t type) {
    switch (type) {
    case 0: return "R_AARCH64_NONE";
    case 257: return "R_AARCH64_ABS64";
    case 1024: return "R_AARCH64_COPY";
    case 1025: return "R_AARCH64_GLOB_DAT";
    case 1026: return "R_AARCH64_JUMP_SLOT";
    case R_AARCH64_RELATIVE: return "R_AARCH64_RELATIVE";
    case 1028: return "R_AARCH64_TLS_DTPMOD";
    case 1029: return "R_AARCH64_TLS_DTPREL";
    case 1030: return "R_AARCH64_TLS_TPREL";
    case 1031: return "R_AARCH64_TLSDESC";
    case 1032: return "R_AARCH64_IRELATIVE";
    // A type without a name here still shows its number in the message.
    default: return "relocation type " + std::to_string(type);
    }
}

}  // namespace

std::optional<uint64_t> find_instruction_using(const elf_image &elf, uint64_t address) {
    const address_range slot{address, address + SLOT_SIZE};
    for (const auto &[base, bytes] : code_ranges(elf)) {
        // The first match in section order is enough, since callers need one user of the slot, not
        // a list.
        if (auto pc = scan(bytes, base, slot)) {
            return pc;
        }
    }
    return std::nullopt;
}

std::vector<needed_relocation> find_needed_relocations(const elf_image &elf) {
    std::vector<needed_relocation> needed;
    for (const auto &relocation : elf.dynamic_relocations) {
        // Stays empty for a relocation outside the GOT, which is reported without looking for a
        // reader. describe() relies on this to tell the two cases apart.
        std::optional<uint64_t> reader;
        if (in_got(elf, relocation.offset)) {
            reader = find_instruction_using(elf, relocation.offset);
            if (!reader) {
                continue;
            }
        }
        needed.push_back({relocation, elf.symbol_at(relocation.offset), reader,
                          reader ? elf.symbol_at(*reader) : std::string()});
    }
    return needed;
}

std::string describe(const needed_relocation &needed) {
    const auto &relocation = needed.relocation;
    std::string text = type_name(relocation.type) + " at offset " + hex(relocation.offset);
    if (!relocation.symbol.empty()) {
        text += " against " + relocation.symbol;
    }
    // The reading instruction says more about a GOT slot than the symbol at it, so this branch
    // returns without naming the place.
    if (needed.reading_instruction) {
        text += " (a GOT slot read by the instruction at " + hex(*needed.reading_instruction);
        if (!needed.reading_function.empty()) {
            text += " in " + needed.reading_function;
        }
        return text + ")";
    }
    if (!needed.place.empty()) {
        text += " (in " + needed.place + ")";
    }
    return text;
}

}  // namespace mkimage
