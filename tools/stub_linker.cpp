#include "tools/stub_linker.h"

#include <algorithm>
#include <filesystem>
#include <string_view>

#include "tools/build_error.h"
#include "tools/file_bytes.h"
#include "tools/subprocess.h"
#include "tools/temp_dir.h"

namespace mkimage {
namespace {

// The tool's messages on one line: its lines joined by "; ", each line once (the linker may
// repeat a failed assertion).
std::string one_line(std::string_view output) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string_view::npos) {
            end = output.size();
        }
        const std::string_view line = output.substr(start, end - start);
        if (!line.empty() && std::find(lines.begin(), lines.end(), line) == lines.end()) {
            lines.push_back(line);
        }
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
        return path.find('/') == std::string::npos ? path : absolute(path);
    };
    return {program(tools.clang), program(tools.lld), absolute(tools.image_dir), absolute(tools.linker_script)};
}

}  // namespace

std::string payload_assembly(uint32_t kernel_code_size) {
    return ".section .payload,\"a\"\n"
           ".balign 8\n"
           ".globl payload_start\n"
           ".hidden payload_start\n"
           "payload_start:\n"
           ".incbin \"payload.bin\"\n"
           ".globl payload_end\n"
           ".hidden payload_end\n"
           "payload_end:\n"
           ".section .rodata.kernel_code_size,\"a\"\n"
           ".balign 4\n"
           ".globl kernel_code_size\n"
           ".hidden kernel_code_size\n"
           "kernel_code_size:\n"
           ".long " +
           std::to_string(kernel_code_size) + "\n";
}

std::vector<std::string> link_command(const link_tools &tools) {
    return {tools.lld,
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
            "--start-group",
            tools.image_dir + "/libquarn_image.a",
            tools.image_dir + "/libzstd_decoder.a",
            tools.image_dir + "/libfdt.a",
            "--end-group",
            "-o",
            "image.elf"};
}

std::vector<uint8_t> link_stub(std::span<const uint8_t> payload, uint32_t kernel_code_size,
                               const link_tools &given_tools) {
    const link_tools tools = with_absolute_paths(given_tools);
    const temp_dir work;
    const std::string dir = work.path().string();
    write_file_bytes(dir + "/payload.bin", payload);
    const std::string source = payload_assembly(kernel_code_size);
    write_file_bytes(dir + "/payload.S",
                     std::span(reinterpret_cast<const uint8_t *>(source.data()), source.size()));
    run_step("assembling the payload", {tools.clang, "--target=aarch64-none-elf", "-c", "payload.S", "-o", "payload.o"},
             dir);
    run_step("linking the image", link_command(tools), dir);
    return read_file_bytes(dir + "/image.elf", "the linked program");
}

}  // namespace mkimage
