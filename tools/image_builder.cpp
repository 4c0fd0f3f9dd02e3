/*
 * Runs one build from start to finish: kernel file to padded memory image, to compressed payload,
 * to linked ELF program, to PE image. Each step takes the previous one's result and refuses by
 * throwing, so control reaches the commit at the end only when every check has passed. The summary
 * is filled in along the way, and interruptions are polled between the long steps.
 */
#include "tools/image_builder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "tools/build_error.h"
#include "tools/elf_reader.h"
#include "tools/file_bytes.h"
#include "tools/interruption.h"
#include "tools/kernel_code_size.h"
#include "tools/kernel_image_header.h"
#include "tools/pe_writer.h"
#include "tools/platform_register_check.h"
#include "tools/relocation_check.h"
#include "tools/staged_output.h"

namespace mkimage {
namespace {

// The kernel's size, refused before anything is read when the payload could not carry it.
uint64_t check_kernel_file(const std::string &path) {
    // This looks only at the file's metadata, so an unsuitable size is refused without loading the
    // kernel.
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        throw build_error("cannot read kernel " + path + ": " + std::strerror(errno));
    }
    if (S_ISDIR(info.st_mode)) {
        throw build_error("cannot read kernel " + path + ": " + std::strerror(EISDIR));
    }
    const auto size = static_cast<uint64_t>(info.st_size);
    check_kernel_size(size, "the kernel " + path);
    return size;
}

uint64_t code_size_from_pe(const std::vector<uint8_t> &kernel) {
    const auto from_pe = read_code_size_from_pe(kernel);
    if (!from_pe) {
        throw build_error("the kernel has no PE section table to take its code-region size from; give --code-size");
    }
    return *from_pe;
}

// Refuses with the first finding and the count of the others, if there is any.
template <typename Finding>
void refuse_findings(const std::string &problem, const std::vector<Finding> &findings) {
    // An empty list is the passing case and returns quietly. With three findings the message
    // describes the first and ends in ", and 2 more".
    if (findings.empty()) {
        return;
    }
    std::string message = problem + ": " + describe(findings.front());
    if (findings.size() > 1) {
        message += ", and " + std::to_string(findings.size() - 1) + " more";
    }
    throw build_error(message);
}

}  // namespace

build_summary build_image(const build_request &request, const compress_progress &progress) {
    build_summary summary;
    summary.kernel_size = check_kernel_file(request.kernel_path);
    staged_output output(request.output_path);

    std::vector<uint8_t> kernel = read_file_bytes(request.kernel_path, "kernel");
    // The size was checked before the read, so a different length now would mean that the check
    // covered another file content.
    if (kernel.size() != summary.kernel_size) {
        throw build_error("the kernel " + request.kernel_path + " changed while it was read");
    }
    // A size given in the request takes precedence, and the PE table is then not consulted for it.
    // This must be settled before memory_image_size, which takes the code size as an input.
    summary.code_size = request.code_size ? *request.code_size : code_size_from_pe(kernel);
    // The code region lies within the kernel's memory image, which may reach past its file.
    summary.memory_size = memory_image_size(kernel, summary.code_size);
    check_code_size(summary.code_size, summary.memory_size,
                    request.code_size ? "" : " (from the kernel's PE section table)");
    // Zeros up to image_size, so that the allocation the trailer sizes covers the memory the
    // kernel clears.
    kernel.resize(summary.memory_size, 0);

    // The callback polls for an interruption at each progress report, so a long compression need
    // not finish first. It does so even when the caller passed no progress function.
    const std::vector<uint8_t> payload = compress_payload(kernel, [&](uint64_t done, uint64_t total) {
        stop_if_interrupted();
        if (progress) {
            progress(done, total);
        }
    });
    summary.payload_size = payload.size();
    stop_if_interrupted();

    const std::vector<uint8_t> program = link_stub(payload, static_cast<uint32_t>(summary.code_size), request.tools);
    stop_if_interrupted();
    const elf_image elf = read_elf(program);
    // Both checks examine the linked program before it is converted, so an image with findings is
    // never written out.
    refuse_findings("the linked image needs a load-time relocation", find_needed_relocations(elf));
    refuse_findings("the linked image writes x18 (the firmware's register)", find_platform_register_writes(elf));
    const std::vector<uint8_t> image = write_pe_image(elf);
    summary.image_size = image.size();
    output.commit(image);
    return summary;
}

}  // namespace mkimage
