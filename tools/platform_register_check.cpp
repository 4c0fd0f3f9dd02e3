#include "tools/platform_register_check.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "tools/hex_text.h"
#include "tools/little_endian.h"

namespace mkimage {
namespace {

constexpr unsigned PLATFORM_REGISTER = 18;

// The register fields an instruction class writes.
enum written_field : uint8_t {
    RD_RT = 1,   // bits 4:0: the destination, or a load's target
    RN = 2,      // bits 9:5: a base register written back
    RT2 = 4,     // bits 14:10: a load pair's second target
    RS = 8,      // bits 20:16: a store-exclusive's status, a compare-and-swap's old value
};

struct write_rule {
    uint32_t mask;
    uint32_t value;
    uint8_t fields;
};

// Each row is one encoding class whose register fields name general-purpose registers written.
constexpr write_rule WRITE_RULES[] = {
    // Data processing (immediate): ADR/ADRP, add/sub, logical, move wide, bitfield, extract.
    {0x1C000000, 0x10000000, RD_RT},
    // Data processing (register): every class with a destination writes Rd; the flag-only
    // classes (conditional compare, RMIF, SETF) hold 0..15 in bits 4:0.
    {0x0E000000, 0x0A000000, RD_RT},
    // MRS and SYSL.
    {0xFFE00000, 0xD5200000, RD_RT},
    // LDR (literal) into W or X.
    {0xBF000000, 0x18000000, RD_RT},
    // LDRSW (literal); PRFM (literal) is 0xD8.
    {0xFF000000, 0x98000000, RD_RT},
    // Load/store exclusive, ordered, compare-and-swap: Rs is a status or the old value
    // (11111 in the forms that do not write it).
    {0x3F000000, 0x08000000, RS},
    // LDXR, LDAXR, LDAR, LDLAR.
    {0x3F600000, 0x08400000, RD_RT},
    // LDXP, LDAXP.
    {0xBFE00000, 0x88600000, RD_RT | RT2},
    // LDP, LDNP, LDPSW into general registers, any addressing.
    {0x3C400000, 0x28400000, RD_RT | RT2},
    // Load/store pair with pre- or post-index writeback, general or SIMD/FP registers.
    {0x3A800000, 0x28800000, RN},
    // LDR/LDRB/LDRH and their unscaled, unprivileged, register-offset forms (opc 01).
    {0x3EC00000, 0x38400000, RD_RT},
    // LDRSB/LDRSH into W (opc 11).
    {0x3EC00000, 0x38C00000, RD_RT},
    // LDRSB/LDRSW into X (opc 10, size 00 or 10).
    {0x7EC00000, 0x38800000, RD_RT},
    // LDRSH into X (opc 10, size 01); size 11 is PRFM.
    {0xFEC00000, 0x78800000, RD_RT},
    // Atomic memory operations: LDADD, SWP and the others return the old value in Rt.
    {0x3F200C00, 0x38200000, RD_RT},
    // LDRAA, LDRAB.
    {0xFF200400, 0xF8200400, RD_RT},
    // LDRAA, LDRAB with writeback.
    {0xFF200C00, 0xF8200C00, RN},
    // Load/store register with pre- or post-index writeback, general or SIMD/FP registers.
    {0x3B200400, 0x38000400, RN},
    // SIMD load/store structures, post-index: the base register advances.
    {0xBE800000, 0x0C800000, RN},
    // FCVT{N,P,M,Z,A}{S,U} to a general register (opcode 00x or 10x).
    {0x5F22FC00, 0x1E200000, RD_RT},
    // FMOV to a general register, FJCVTZS (opcode 110).
    {0x5F27FC00, 0x1E260000, RD_RT},
    // FCVTZS, FCVTZU to fixed-point in a general register.
    {0x5F3E0000, 0x1E180000, RD_RT},
    // SMOV, UMOV.
    {0xBFE0EC00, 0x0E002C00, RD_RT},
};

bool field_is_platform_register(uint32_t instruction, uint8_t fields) {
    const auto names = [&](uint8_t field, unsigned shift) {
        return (fields & field) && ((instruction >> shift) & 0x1F) == PLATFORM_REGISTER;
    };
    return names(RD_RT, 0) || names(RN, 5) || names(RT2, 10) || names(RS, 16);
}

const elf_section *executable_section_holding(const elf_image &elf, uint64_t address, uint64_t size) {
    for (const auto &section : elf.sections) {
        if ((section.flags & SHF_EXECINSTR) && !section.data.empty() && address >= section.address &&
            address - section.address <= section.data.size() &&
            size <= section.data.size() - (address - section.address)) {
            return &section;
        }
    }
    return nullptr;
}

// The function's name as its source spells it, where the symbol is a mangled C++ name.
std::string readable_name(const std::string &symbol) {
    int status = 0;
    const std::unique_ptr<char, decltype(&std::free)> name(
        abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status), &std::free);
    return status == 0 && name ? std::string(name.get()) : symbol;
}

}  // namespace

bool writes_platform_register(uint32_t instruction) {
    return std::any_of(std::begin(WRITE_RULES), std::end(WRITE_RULES), [&](const write_rule &rule) {
        return (instruction & rule.mask) == rule.value && field_is_platform_register(instruction, rule.fields);
    });
}

std::vector<platform_register_write> find_platform_register_writes(const elf_image &elf) {
    std::vector<platform_register_write> writes;
    for (const auto &symbol : elf.symbols) {
        if (symbol.type != STT_FUNC || symbol.size == 0) {
            continue;
        }
        const elf_section *section = executable_section_holding(elf, symbol.value, symbol.size);
        if (!section) {
            continue;
        }
        const std::span<const uint8_t> code =
            std::span<const uint8_t>(section->data).subspan(symbol.value - section->address, symbol.size);
        for (uint64_t offset = 0; offset + 4 <= code.size(); offset += 4) {
            const uint32_t instruction = read_le<uint32_t>(code, offset);
            if (writes_platform_register(instruction)) {
                writes.push_back({symbol.value + offset, instruction, readable_name(symbol.name)});
            }
        }
    }
    std::sort(writes.begin(), writes.end(),
              [](const auto &a, const auto &b) { return a.address < b.address; });
    return writes;
}

std::string describe(const platform_register_write &write) {
    return "instruction " + hex(write.instruction, 8) + " in " + write.function + " at " + hex(write.address);
}

}  // namespace mkimage
