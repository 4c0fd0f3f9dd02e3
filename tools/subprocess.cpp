/*
 * Runs one child program to completion and returns its combined output and how it ended.
 * run_program creates a pipe, describes the child's descriptors and directory as spawn actions,
 * starts the child, drains the pipe to end of file and only then reaps the child. The two small
 * structs own the action list and the pipe's descriptors, so both are released when an exception
 * leaves the function.
 */
#include "tools/subprocess.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/build_error.h"

extern char **environ;

namespace mkimage {
namespace {

struct file_actions {
    posix_spawn_file_actions_t actions;
    file_actions() { posix_spawn_file_actions_init(&actions); }
    ~file_actions() { posix_spawn_file_actions_destroy(&actions); }
    file_actions(const file_actions &) = delete;
    file_actions &operator=(const file_actions &) = delete;
};

// A value of -1 marks an end as closed, so closing early and again in the destructor closes each
// descriptor once.
struct pipe_ends {
    int read = -1;
    int write = -1;
    ~pipe_ends() {
        close_read();
        close_write();
    }
    void close_read() {
        if (read >= 0) {
            ::close(read);
            read = -1;
        }
    }
    void close_write() {
        if (write >= 0) {
            ::close(write);
            write = -1;
        }
    }
};

// End of file arrives only once every copy of the write end is closed; an interrupted read is
// retried.
std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            return text;
        }
    }
}

int wait_for(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            throw build_error(std::string("waiting for a subprocess failed: ") + std::strerror(errno));
        }
    }
    return status;
}

}  // namespace

program_result run_program(const std::vector<std::string> &argv, const std::string &directory) {
    pipe_ends output;
    int fds[2];
    // Close-on-exec keeps the pipe's own descriptors out of the program; the copies dup2 makes
    // below do not inherit the flag.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        throw build_error(std::string("cannot create a pipe: ") + std::strerror(errno));
    }
    output.read = fds[0];
    output.write = fds[1];

    file_actions actions;
    posix_spawn_file_actions_addopen(&actions.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions.actions, output.write, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions.actions, output.write, STDERR_FILENO);
    // The child changes directory before the exec, so relative names in argv are resolved against
    // directory.
    posix_spawn_file_actions_addchdir_np(&actions.actions, directory.c_str());

    std::vector<char *> args;
    for (const auto &arg : argv) {
        // The pointers borrow argv's strings, which outlive the spawn call.
        args.push_back(const_cast<char *>(arg.c_str()));
    }
    args.push_back(nullptr);

    pid_t pid = 0;
    // The error comes back as the return value, not through errno.
    const int error = posix_spawnp(&pid, args[0], &actions.actions, nullptr, args.data(), environ);
    if (error != 0) {
        throw build_error("cannot run " + argv[0] + ": " + std::strerror(error));
    }
    // While the parent still held a write end, read_all would never see end of file.
    output.close_write();
    program_result result;
    // Reading comes before waiting: a child that filled the pipe would block, and the wait would
    // never end.
    result.output = read_all(output.read);
    const int status = wait_for(pid);
    result.exited = WIFEXITED(status);
    // An exit with code 1 gives exited true and status 1; death by SIGKILL gives exited false and
    // status 9.
    result.status = result.exited ? WEXITSTATUS(status) : WTERMSIG(status);
    return result;
}

}  // namespace mkimage
