/*
 * Works out default locations for the link. own_executable gives the running program's path, from
 * which image_dir_beside derives the archive directory by path arithmetic alone; find_linker
 * separately searches a PATH value that its caller passes in. Failures to find the executable or
 * the linker are thrown as build_error.
 */
#include "tools/tool_locations.h"

#include <unistd.h>

#include <system_error>
#include <vector>

#include "tools/build_error.h"

namespace mkimage {
namespace {

// In order of preference, which find_linker follows.
constexpr const char *LINKER_NAMES[] = {"ld.lld-14", "ld.lld"};

// The directories of a PATH value in order; an empty entry is the current directory.
std::vector<std::filesystem::path> path_directories(std::string_view search_path) {
    std::vector<std::filesystem::path> directories;
    size_t start = 0;
    for (;;) {
        const size_t end = search_path.find(':', start);
        // For the last entry end is npos, and substr cuts the oversized count to what remains.
        // "a::b" gives a, . and b; an empty value gives just the current directory.
        const std::string_view entry = search_path.substr(start, end - start);
        directories.emplace_back(entry.empty() ? "." : entry);
        if (end == std::string_view::npos) {
            return directories;
        }
        start = end + 1;
    }
}

bool is_executable_file(const std::filesystem::path &path) {
    std::error_code error;
    // Directories can pass the X_OK test too, hence the regular-file check; a file that cannot be
    // examined counts as no match.
    return std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::filesystem::path own_executable() {
    std::error_code error;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        throw build_error("cannot find this program's own file through /proc/self/exe: " + error.message());
    }
    return path;
}

// For /opt/q/bin/quarn-mkimage this gives /opt/q/lib/quarn. Nothing is looked up on disk, so the
// result may not exist.
std::filesystem::path image_dir_beside(const std::filesystem::path &executable) {
    return (executable.parent_path().parent_path() / "lib" / "quarn").lexically_normal();
}

std::string find_linker(std::string_view search_path) {
    const auto directories = path_directories(search_path);
    // Names are the outer loop, so ld.lld-14 in the last directory still wins over ld.lld in the
    // first.
    for (const char *name : LINKER_NAMES) {
        for (const auto &directory : directories) {
            if (is_executable_file(directory / name)) {
                return (directory / name).string();
            }
        }
    }
    throw build_error("cannot find the linker: no ld.lld-14 or ld.lld in PATH \"" + std::string(search_path) +
                      "\" (give one with --lld or QUARN_LLD)");
}

}  // namespace mkimage
