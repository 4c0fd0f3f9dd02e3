/*
 * Reads and writes whole files through POSIX descriptors. Both directions loop, because one read
 * or write call may move fewer bytes than asked, and both retry after EINTR. Failures become
 * build_error with the system's reason, except in write_all, which returns the error number and
 * leaves the wording to its caller.
 */
#include "tools/file_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/build_error.h"

namespace mkimage {
namespace {

// Owns the descriptor, so it is closed when a throw leaves the function too; a negative value
// means there is nothing to close.
struct file_descriptor {
    int fd;
    ~file_descriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

}  // namespace

std::vector<uint8_t> read_file_bytes(const std::string &path, const std::string &what) {
    const auto fail = [&](int error) {
        throw build_error("cannot read " + what + " " + path + ": " + std::strerror(error));
    };
    file_descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    struct stat info {};
    if (file.fd < 0 || fstat(file.fd, &info) != 0) {
        fail(errno);
    }
    // Opening a directory for reading succeeds, so it is refused here by hand.
    if (S_ISDIR(info.st_mode)) {
        fail(EISDIR);
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(info.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(file.fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            fail(errno);
        }
        if (n == 0) {
            bytes.resize(done);  // the file shrank while it was read
            break;
        }
        done += static_cast<size_t>(n);
    }
    return bytes;
}

void write_file_bytes(const std::string &path, std::span<const uint8_t> bytes) {
    const auto fail = [&](int error) { throw build_error("cannot write " + path + ": " + std::strerror(error)); };
    file_descriptor file{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
    if (file.fd < 0) {
        fail(errno);
    }
    if (const int error = write_all(file.fd, bytes)) {
        fail(error);
    }
    // Ownership is given up before the explicit close, so the destructor cannot close the same
    // number again. The result is checked because some write errors are reported only at close.
    const int fd = file.fd;
    file.fd = -1;
    if (::close(fd) != 0) {
        fail(errno);
    }
}

int write_all(int fd, std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write of zero bytes sets no error and would make the loop spin, so it is reported as
        // EIO.
        if (n <= 0) {
            return n < 0 ? errno : EIO;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace mkimage
