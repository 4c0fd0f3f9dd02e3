// Running the assembler and the linker: fork/exec through posix_spawn, arguments as a vector and
// no shell, standard input from /dev/null, standard output and error captured together.
#pragma once

#include <string>
#include <vector>

namespace mkimage {

struct program_result {
    bool exited = false;  // false when a signal ended it
    int status = 0;       // the exit status, or the signal's number
    std::string output;

    bool succeeded() const { return exited && status == 0; }
};

// Runs argv[0] (searched in PATH when it has no slash) in the directory given. Throws build_error
// when it cannot be started.
program_result run_program(const std::vector<std::string> &argv, const std::string &directory);

}  // namespace mkimage
