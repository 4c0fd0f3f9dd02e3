/*
 * Writes the output through a temporary file in the target's directory. The constructor creates
 * it, commit() writes, closes and renames it, in that order, and the destructor unlinks it unless
 * committed_ is set. fail() reads errno, so it must run before another call can change that.
 */
#include "tools/staged_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "tools/build_error.h"
#include "tools/file_bytes.h"

namespace mkimage {
namespace {

// The permissions a newly created file would get: rw for everyone, less the umask.
mode_t new_file_mode() {
    // The umask can only be read by setting it, so the second call puts the old value back at
    // once.
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

}  // namespace

staged_output::staged_output(const std::string &path) : path_(path) {
    struct stat info {};
    if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        // stat() succeeded and left no error, so fail() needs one set by hand.
        errno = EISDIR;
        fail("cannot write output");
    }
    const std::filesystem::path target(path);
    const auto directory = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    // Built by appending: g++ 12 at -O3 reports a false overlap in "." + std::string.
    std::string temp_name = ".";
    temp_name.append(target.filename().string()).append(".XXXXXX");
    temp_path_ = (directory / temp_name).string();
    fd_ = mkstemp(temp_path_.data());
    if (fd_ < 0) {
        temp_path_.clear();
        fail("cannot write output");
    }
    // mkstemp() creates the file readable and writable by its owner only.
    if (fchmod(fd_, new_file_mode()) != 0) {
        fail("cannot write output");
    }
}

staged_output::~staged_output() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    if (!committed_ && !temp_path_.empty()) {
        ::unlink(temp_path_.c_str());
    }
}

void staged_output::fail(const std::string &what) const {
    throw build_error(what + " " + path_ + ": " + std::strerror(errno));
}

void staged_output::commit(std::span<const uint8_t> bytes) {
    if (const int error = write_all(fd_, bytes)) {
        errno = error;
        fail("cannot write output");
    }
    const int fd = fd_;
    // Given up before close(), so that the destructor does not close the descriptor again if this
    // one fails.
    fd_ = -1;
    if (::close(fd) != 0) {
        fail("cannot write output");
    }
    if (std::rename(temp_path_.c_str(), path_.c_str()) != 0) {
        fail("cannot rename the finished image to");
    }
    committed_ = true;
}

}  // namespace mkimage
