// quarn-mkimage: kernel in, boot image out. See --help.
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "tools/command_line.h"
#include "tools/interruption.h"

int main(int argc, char **argv) {
    mkimage::watch_for_interruption();
    const std::vector<std::string> args(argv + 1, argv + argc);
    return mkimage::run_mkimage(args, std::cout, std::cerr, isatty(STDERR_FILENO) == 1);
}
