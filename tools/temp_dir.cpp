/*
 * Creates a uniquely named directory on construction and deletes the whole tree on destruction.
 */
#include "tools/temp_dir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "tools/build_error.h"

namespace mkimage {

temp_dir::temp_dir() {
    std::error_code error;
    const auto base = std::filesystem::temp_directory_path(error);
    if (error) {
        throw build_error("no temporary directory: " + error.message());
    }
    std::string name = (base / "quarn-mkimage.XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so name must be a writable string.
    if (!mkdtemp(name.data())) {
        throw build_error("cannot create a temporary directory in " + base.string() + ": " + std::strerror(errno));
    }
    path_ = name;
}

temp_dir::~temp_dir() {
    // Collecting the error here keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace mkimage
