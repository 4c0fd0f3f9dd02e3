// Whole files in and out of memory.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace mkimage {

// Throws build_error "cannot read <what> <path>: <reason>".
std::vector<uint8_t> read_file_bytes(const std::string &path, const std::string &what);

// Throws build_error "cannot write <path>: <reason>".
void write_file_bytes(const std::string &path, std::span<const uint8_t> bytes);

// Writes every byte to the open file, resuming after interruptions; returns 0 or the error
// number of the failure.
int write_all(int fd, std::span<const uint8_t> bytes);

}  // namespace mkimage
