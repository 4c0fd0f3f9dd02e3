// Fuzzes the image builder's reading of its linked program: the ELF reader over arbitrary bytes,
// then the two checks that read its result, the load-time relocation check and the x18 check,
// with their messages.
//
// A refusal (build_error) is an answer; any other exception escapes and is a finding, as is a
// read past the file. A program that is read holds each section's bytes whole, and what the
// checks report comes from that program.
#include <algorithm>
#include <cstdint>
#include <span>

#include "tests/fuzz/fuzz_check.h"
#include "tools/build_error.h"
#include "tools/elf_reader.h"
#include "tools/platform_register_check.h"
#include "tools/relocation_check.h"

namespace {

using fuzz::check;

void check_sections(const mkimage::elf_image &elf)
{
    for (const mkimage::elf_section &section : elf.sections)
        check(section.type == mkimage::SHT_NOBITS ? section.data.empty() : section.data.size() == section.size);
}

void check_relocations(const mkimage::elf_image &elf)
{
    for (const mkimage::needed_relocation &needed : mkimage::find_needed_relocations(elf)) {
        check(std::any_of(elf.dynamic_relocations.begin(), elf.dynamic_relocations.end(),
                          [&](const mkimage::elf_relocation &r) { return r.offset == needed.relocation.offset; }));
        check(!mkimage::describe(needed).empty());
    }
}

void check_platform_register_writes(const mkimage::elf_image &elf)
{
    for (const mkimage::platform_register_write &write : mkimage::find_platform_register_writes(elf)) {
        check(mkimage::writes_platform_register(write.instruction));
        check(!mkimage::describe(write).empty());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    mkimage::elf_image elf;
    try {
        elf = mkimage::read_elf(std::span<const uint8_t>(data, size));
    } catch (const mkimage::build_error &) {
        return 0;
    }
    check_sections(elf);
    check_relocations(elf);
    check_platform_register_writes(elf);
    return 0;
}
