// Where quarn-mkimage finds what it links with, unless told otherwise: the image's archives and
// linker script in lib/quarn beside the directory of its own executable (bin/), which holds in
// the build tree and in an installed tree wherever it was moved; the linker on PATH.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace mkimage {

// The running program's own file, with every symbolic link resolved.
std::filesystem::path own_executable();

// <directory of the executable>/../lib/quarn.
std::filesystem::path image_dir_beside(const std::filesystem::path &executable);

// The first of ld.lld-14 and ld.lld that is an executable file in a directory of search_path
// (a PATH value). Throws build_error naming the directories it searched.
std::string find_linker(std::string_view search_path);

}  // namespace mkimage
