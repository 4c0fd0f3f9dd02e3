// The check that the linked program never writes x18. The AArch64 UEFI calling convention
// reserves x18 for the platform: firmware or a boot manager that keeps state there would find it
// corrupted while the image calls its services or after a failed boot returns. The image's
// objects are compiled with -ffixed-x18; this check keeps an object built without it out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/elf_reader.h"

namespace mkimage {

struct platform_register_write {
    uint64_t address = 0;
    uint32_t instruction = 0;
    std::string function;
};

// True when the instruction writes x18 (or w18): as the destination of an integer
// data-processing instruction, a load (both registers of a pair), a system-register read, a move
// or conversion from a SIMD/FP register, a store-exclusive's status, or as a base register
// written back. A SIMD/FP register numbered 18, a store's source and PRFM's operation are not
// writes of x18.
bool writes_platform_register(uint32_t instruction);

// Every instruction of the program's functions (the function symbols in executable sections)
// that writes x18, by address. The read-only data that shares the executable section with the
// code, the payload among it, lies outside every function and is not decoded.
std::vector<platform_register_write> find_platform_register_writes(const elf_image &elf);

// "instruction 0xaa0003f2 in format_text_va at 0x1234", for a message.
std::string describe(const platform_register_write &write);

}  // namespace mkimage
