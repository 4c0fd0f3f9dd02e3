/*
 * Links the payload with the image's archives and returns the bytes of the resulting ELF program.
 * link_stub() resolves the tool paths, checks the inputs, writes payload.o into a temporary
 * directory, runs the linker there and reads image.elf back. link_command() names those two files
 * without a directory, so the command works only when run from the one that holds them.
 */
#include "tools/stub_linker.h"

#include <algorithm>
#include <filesystem>
#include <string_view>

#include "tools/build_error.h"
#include "tools/file_bytes.h"
#include "tools/payload_object.h"
#include "tools/subprocess.h"
#include "tools/temp_dir.h"

namespace mkimage {
namespace {

// The tool's messages on one line: its lines joined by "; ", each line once (the linker may
// repeat a failed assertion).
std::string one_line(std::string_view output) {
    // These views point into output, so the text is copied into joined before returning.
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string_view::npos) {
            end = output.size();
        }
        const std::string_view line = output.substr(start, end - start);
        // Empty lines are dropped and the first occurrence sets the order: "a", "b", "a" becomes
        // "a; b".
        if (!line.empty() && std::find(lines.begin(), lines.end(), line) == lines.end()) {
            lines.push_back(line);
        }
        // Steps over the newline. After a last line without one, start passes the size and the
        // loop ends.
        start = end + 1;
    }
    std::string joined;
    for (const auto line : lines) {
        joined.append(joined.empty() ? "" : "; ").append(line);
    }
    return joined;
}

void run_step(const char *step, const std::vector<std::string> &argv, const std::string &directory) {
    const program_result result = run_program(argv, directory);
    if (result.succeeded()) {
        return;
    }
    // The status is an exit code or a signal number, depending on result.exited, and the wording
    // has to follow it.
    std::string message = std::string(step) + " failed (" + argv[0] +
                          (result.exited ? " exited with status " : " was ended by signal ") +
                          std::to_string(result.status) + ")";
    const std::string output = one_line(result.output);
    throw build_error(output.empty() ? message : message + ": " + output);
}

// The tools run in the temporary directory: paths given relative to ours must still lead there.
// A bare program name stays one, to be searched in PATH.
link_tools with_absolute_paths(const link_tools &tools) {
    const auto absolute = [](const std::string &path) { return std::filesystem::absolute(path).string(); };
    const auto program = [&](const std::string &path) {
        // "bin/lld" is resolved against our current directory, while "lld" has no slash and is
        // left as it is.
        return path.find('/') == std::string::npos ? path : absolute(path);
    };
    return {program(tools.lld), absolute(tools.image_dir), absolute(tools.linker_script)};
}

std::string archive_path(const link_tools &tools, const char *archive) {
    return (std::filesystem::path(tools.image_dir) / archive).string();
}

void require_file(const std::string &path, const std::string &what, const char *hint) {
    std::error_code error;
    // The error_code overload does not throw on a failed lookup, so an unreadable path ends in the
    // same build_error as a missing file.
    if (!std::filesystem::is_regular_file(path, error)) {
        throw build_error("cannot find " + what + ": no file " + path + " (" + hint + ")");
    }
}

// Refuses before linking when an input is missing, naming where it was looked for.
void check_link_inputs(const link_tools &tools) {
    // Uses the same list and archive_path() as link_command(), so the paths checked are the ones
    // linked.
    for (const char *archive : IMAGE_ARCHIVES) {
        require_file(archive_path(tools, archive), std::string("the image's archive ") + archive,
                     "--image-dir names another directory");
    }
    require_file(tools.linker_script, "the image's linker script", "--linker-script names another file");
}

}  // namespace

std::vector<std::string> link_command(const link_tools &tools) {
    // The program is position-independent yet names no dynamic linker, as nothing will load it
    // that way. An input section that the linker script does not place is an error instead of
    // landing wherever the linker chooses. Sections that nothing reaches from the entry point or
    // another root are dropped.
    std::vector<std::string> command = {tools.lld,
                                        "-T",
                                        tools.linker_script,
                                        "-pie",
                                        "--no-dynamic-linker",
                                        "-static",
                                        "-z",
                                        "norelro",
                                        "--gc-sections",
                                        "--orphan-handling=error",
                                        "-e",
                                        "boot_image_entry",
                                        "payload.o",
                                        "--start-group"};
    // The group opened above lets the archives refer to one another whatever their order in the
    // list.
    for (const char *archive : IMAGE_ARCHIVES) {
        command.push_back(archive_path(tools, archive));
    }
    command.insert(command.end(), {"--end-group", "-o", "image.elf"});
    return command;
}

std::vector<uint8_t> link_stub(std::span<const uint8_t> payload, uint32_t kernel_code_size,
                               const link_tools &given_tools) {
    // Must come before the other steps: the check runs in our directory and the linker in another,
    // and both need the same paths.
    const link_tools tools = with_absolute_paths(given_tools);
    check_link_inputs(tools);
    const temp_dir work;
    const std::string dir = work.path().string();
    write_file_bytes(dir + "/payload.o", payload_object(payload, kernel_code_size));
    // Throws when the linker fails, so image.elf is read only after a successful link.
    run_step("linking the image", link_command(tools), dir);
    return read_file_bytes(dir + "/image.elf", "the linked program");
}

}  // namespace mkimage
