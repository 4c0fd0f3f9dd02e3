// The check that the linked program needs no load-time relocation: the image file carries none
// and the firmware may load it anywhere, so a relocation the running code depends on would leave
// a wrong address behind.
//
// One kind is tolerated: the linker rewrites GOT loads into PC-relative address computations
// but keeps the GOT slot, with its relocation; a slot that no instruction reads is harmless.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/elf_reader.h"

namespace mkimage {

struct needed_relocation {
    elf_relocation relocation;
    std::string place;                            // the symbol at the relocated address, if any
    std::optional<uint64_t> reading_instruction;  // for a GOT slot: the instruction that reads it
    std::string reading_function;                 // and the symbol it lies in
};

// Every dynamic relocation of the program except those in GOT slots (in a section named .got or
// .got.plt) that no instruction reads.
std::vector<needed_relocation> find_needed_relocations(const elf_image &elf);

// "R_AARCH64_RELATIVE at offset 0x2010 (in names)" and why it is needed, for a message.
std::string describe(const needed_relocation &needed);

// The address of an instruction that loads from, stores to or computes an address within
// [address, address + 8): an ADRP with a following LDR/STR (unsigned offset) or ADD on its
// register, an ADR, or an LDR (literal). Instructions are those of the executable sections,
// outside the payload.
std::optional<uint64_t> find_instruction_using(const elf_image &elf, uint64_t address);

}  // namespace mkimage
