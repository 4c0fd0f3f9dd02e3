// A private temporary directory for the link, removed with everything in it on every path out.
#pragma once

#include <filesystem>

namespace mkimage {

class temp_dir {
public:
    // Creates a fresh directory in the system's temporary directory (TMPDIR, else /tmp).
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;

    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace mkimage
