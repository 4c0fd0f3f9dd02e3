// The quarn-mkimage command: its options, its messages and its exit status.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace mkimage {

// Runs the command with the arguments that follow the program name. The summary (or the help)
// goes to out; refusals go to err as one line "quarn-mkimage: <problem>". Progress is drawn on err
// when err_is_terminal. Returns 0 on success, 1 when the build is refused, 2 for a usage error.
int run_mkimage(const std::vector<std::string> &args, std::ostream &out, std::ostream &err, bool err_is_terminal);

}  // namespace mkimage
