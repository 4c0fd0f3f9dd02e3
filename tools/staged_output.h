// The output file, written under a temporary name beside it and renamed into place only once it
// is complete, so that a failed run never leaves a partial file under the output's name.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace mkimage {

class staged_output {
public:
    // Creates the temporary file at once, so that an output path that cannot be written is
    // refused before any work is done. Throws build_error.
    explicit staged_output(const std::string &path);
    // Removes the temporary file unless commit() succeeded.
    ~staged_output();
    staged_output(const staged_output &) = delete;
    staged_output &operator=(const staged_output &) = delete;

    // Writes the bytes and renames the file to the output path. Throws build_error.
    void commit(std::span<const uint8_t> bytes);

private:
    [[noreturn]] void fail(const std::string &what) const;

    std::string path_;
    std::string temp_path_;
    int fd_ = -1;
    bool committed_ = false;
};

}  // namespace mkimage
