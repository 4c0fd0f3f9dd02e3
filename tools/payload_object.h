// The object that carries the payload into the image: the linker places it after the image's
// linker script, and the image finds it through its symbols.
//
//   .payload                   the payload bytes, 8-byte aligned; payload_start at its start and
//                              payload_end at its end
//   .rodata.kernel_code_size   kernel_code_size, 4 bytes little-endian, 4-byte aligned
//
// Every symbol is global and hidden, so the image's code reaches them PC-relative.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace mkimage {

std::vector<uint8_t> payload_object(std::span<const uint8_t> payload, uint32_t kernel_code_size);

}  // namespace mkimage
