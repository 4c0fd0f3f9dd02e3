/*
 * Turns an argument list into a build_request, runs the build and reports the outcome as text and
 * an exit status. run_mkimage drives it: parse takes the tool paths from the environment and lets
 * options overwrite them, fill_in_defaults works out those still empty, and build_image does the
 * build while a progress_meter follows it. An option therefore beats a variable, and a variable
 * beats a default. The status is 0 for success or help, 2 for a bad command line and 1 for a build
 * that failed.
 */
#include "tools/command_line.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>

#include "tools/image_builder.h"
#include "tools/progress_meter.h"
#include "tools/tool_locations.h"

namespace mkimage {
namespace {

constexpr const char *PROGRAM = "quarn-mkimage";

constexpr const char *USAGE =
    "Usage: quarn-mkimage [OPTIONS] KERNEL OUTPUT\n"
    "\n"
    "Compresses KERNEL, a raw AArch64 kernel image entered at offset 0, and links it into the\n"
    "self-decompressing EFI application OUTPUT. A kernel whose AArch64 Image header states an\n"
    "image_size beyond its file is padded with zeros to that size first.\n"
    "\n"
    "Options:\n"
    "  --code-size BYTES     size of the kernel's code region (decimal or 0x-hex): the part that is\n"
    "                        made read-only and executable at boot; a non-zero multiple of 64 KiB\n"
    "                        below the kernel's size in memory. Default: where the kernel's own PE\n"
    "                        section table puts its first data section.\n"
    "  --lld PATH            the linker (env QUARN_LLD). Default: ld.lld-14, else ld.lld, found\n"
    "                        on PATH.\n"
    "  --image-dir DIR       directory of libquarn_image.a, libzstd_decoder.a and libfdt.a\n"
    "                        (env QUARN_IMAGE_DIR). Default: lib/quarn beside the directory of\n"
    "                        this program (DIR/bin/quarn-mkimage uses DIR/lib/quarn).\n"
    "  --linker-script FILE  the image's linker script (env QUARN_IMAGE_LINKER_SCRIPT). Default:\n"
    "                        image.ld in the image directory.\n"
    "  -h, --help            show this help\n";

// Not derived from std::exception, so the handler around the build would not catch it; it may be
// thrown only from within parse.
struct usage_error {
    std::string message;
};

// When help is set, parse has returned early and request may be incomplete.
struct parsed_command {
    bool help = false;
    build_request request;
};

// The variable's value; empty when it is not set.
std::string from_environment(const char *name) {
    const char *value = std::getenv(name);
    return value ? value : "";
}

// What neither an option nor the environment gave: the linker from PATH, the archives beside
// this program, the linker script beside the archives.
void fill_in_defaults(link_tools &tools) {
    // PATH is searched only when no linker was named, so an explicit one works even where PATH has
    // none.
    if (tools.lld.empty()) {
        tools.lld = find_linker(from_environment("PATH"));
    }
    if (tools.image_dir.empty()) {
        tools.image_dir = image_dir_beside(own_executable()).string();
    }
    // Must come after image_dir is settled, because the default is built from it: --image-dir /x
    // alone gives /x/image.ld.
    if (tools.linker_script.empty()) {
        tools.linker_script = (std::filesystem::path(tools.image_dir) / "image.ld").string();
    }
}

uint64_t parse_bytes(const std::string &option, const std::string &text) {
    // A bare "0x" is too short to count as hex and is then refused as decimal because of its x. A
    // leading zero does not mean octal: "010" is ten, and "0x10000" is 65536.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    const std::string allowed = hex ? "0123456789abcdefABCDEF" : "0123456789";
    // Checked before the conversion because strtoull is laxer: it would skip spaces, accept "-1"
    // as a huge value and read "64k" as 64.
    if (digits.empty() || digits.find_first_not_of(allowed) != std::string::npos) {
        throw usage_error{option + ": '" + text + "' is not a number of bytes"};
    }
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise reject a good number.
    errno = 0;
    const unsigned long long value = std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
    if (errno == ERANGE) {
        throw usage_error{option + ": '" + text + "' is too large"};
    }
    return value;
}

parsed_command parse(const std::vector<std::string> &args) {
    parsed_command command;
    link_tools &tools = command.request.tools;
    tools = {from_environment("QUARN_LLD"), from_environment("QUARN_IMAGE_DIR"),
             from_environment("QUARN_IMAGE_LINKER_SCRIPT")};

    std::vector<std::string> positional;
    bool options_ended = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        // A lone "-" and an empty argument count as positional, as does everything after "--".
        if (options_ended || arg.size() < 2 || arg[0] != '-') {
            positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_ended = true;
            continue;
        }
        // Returns at once, so missing operands or bad options later on the line do not matter; a
        // bad option before it has already thrown.
        if (arg == "-h" || arg == "--help") {
            command.help = true;
            return command;
        }
        // "--name VALUE" or "--name=VALUE".
        const size_t equals = arg.find('=');
        // Splits at the first equals sign, so "--lld=a=b" has the value "a=b". Without one, equals
        // is npos and the name is the whole argument.
        const std::string name = arg.substr(0, equals);
        // Called only by the branches that want a value, since in the two-argument form it moves i
        // past the next argument, even one that starts with a dash. An empty value, as in
        // "--lld=", replaces the variable's and so brings back the default.
        const auto value = [&]() -> std::string {
            if (equals != std::string::npos) {
                return arg.substr(equals + 1);
            }
            if (i + 1 == args.size()) {
                throw usage_error{name + " needs a value"};
            }
            return args[++i];
        };
        if (name == "--code-size") {
            command.request.code_size = parse_bytes(name, value());
        } else if (name == "--lld") {
            tools.lld = value();
        } else if (name == "--image-dir") {
            tools.image_dir = value();
        } else if (name == "--linker-script") {
            tools.linker_script = value();
        } else {
            throw usage_error{"unknown option " + name};
        }
    }
    if (positional.size() != 2) {
        throw usage_error{"expects two arguments, KERNEL and OUTPUT"};
    }
    command.request.kernel_path = positional[0];
    command.request.output_path = positional[1];
    return command;
}

// The percentage and the ratio are inverses: a kernel of 131072 bytes with a payload of 32768
// prints 25.0% and ratio 4.00. The padding note appears only when the size in memory exceeds the
// file's.
void print_summary(std::ostream &out, const build_request &request, const build_summary &summary) {
    char padding[64] = "";
    if (summary.memory_size > summary.kernel_size) {
        std::snprintf(padding, sizeof padding, ", padded to image_size 0x%llx",
                      static_cast<unsigned long long>(summary.memory_size));
    }
    char line[512];
    std::snprintf(line, sizeof line,
                  "%s: wrote %s: kernel %llu bytes (code region 0x%llx)%s, payload %llu bytes (%.1f%%, ratio "
                  "%.2f), image %llu bytes\n",
                  PROGRAM, request.output_path.c_str(), static_cast<unsigned long long>(summary.kernel_size),
                  static_cast<unsigned long long>(summary.code_size), padding,
                  static_cast<unsigned long long>(summary.payload_size),
                  100.0 * static_cast<double>(summary.payload_size) / static_cast<double>(summary.kernel_size),
                  static_cast<double>(summary.kernel_size) / static_cast<double>(summary.payload_size),
                  static_cast<unsigned long long>(summary.image_size));
    out << line;
}

}  // namespace

int run_mkimage(const std::vector<std::string> &args, std::ostream &out, std::ostream &err, bool err_is_terminal) {
    parsed_command command;
    try {
        command = parse(args);
    } catch (const usage_error &error) {
        err << PROGRAM << ": " << error.message << " (see --help)\n";
        return 2;
    }
    if (command.help) {
        out << USAGE;
        return 0;
    }
    try {
        // Done after the help check, so --help works without a linker or archives, and inside this
        // try, so a failed lookup ends in status 1.
        fill_in_defaults(command.request.tools);
        progress_meter meter(err, err_is_terminal, "compressing");
        const build_summary summary =
            build_image(command.request, [&](uint64_t done, uint64_t total) { meter.update(done, total); });
        // When build_image throws, this is skipped, and the meter is destroyed before the handler
        // writes its message.
        meter.finish();
        print_summary(out, command.request, summary);
        return 0;
    } catch (const std::exception &error) {  // a build_error, or a failure of the library
        err << PROGRAM << ": " << error.what() << "\n";
    }
    return 1;
}

}  // namespace mkimage
