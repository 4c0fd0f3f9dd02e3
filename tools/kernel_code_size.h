// The size of the kernel's code region: everything below it is made read-only and executable at
// boot, everything from it on non-executable. Given by the user, or read from the kernel's own PE
// section table (an AArch64 kernel image that is also an EFI application starts with "MZ").
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace mkimage {

constexpr uint64_t CODE_SIZE_GRANULE = 0x10000;

// The VirtualAddress of the first section that holds initialised data or is writable, where the
// kernel's data begins. None when the kernel has no PE header; throws build_error when it has one
// that is truncated or has no such section.
std::optional<uint64_t> read_code_size_from_pe(std::span<const uint8_t> kernel);

// Throws build_error unless the size is a non-zero multiple of 64 KiB below the kernel's size;
// origin (e.g. " from the kernel's PE section table") follows the size in the message.
void check_code_size(uint64_t code_size, uint64_t kernel_size, const std::string &origin = "");

}  // namespace mkimage
