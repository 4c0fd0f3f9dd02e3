// The payload benchmark: prints figures, asserts nothing.
//
// On a payload of real machine code (the executables and libraries of this machine):
// - decompression through decompress_payload on the simulated firmware, with the image's zstd
//   decoder copying and filling through the firmware's CopyMem and SetMem as on the image,
//   against one direct ZSTD_decompressDCtx call of the same decoder with the C library's copies,
//   both into the same pages of the simulated firmware, best and median of the rounds;
// - the boot image's own size without its payload, read from a built image file;
// - the image builder's compression time and ratio beside the zstd command-line tool at the
//   same settings, and the builder program's time and peak memory (its ru_maxrss) when it
//   builds an image around the payload in a child process.
//
// Usage: payload_bench [--corpus-mib N] [--image FILE.efi] [--rounds N] [--no-zstd-tool]
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "arch/cpu_host.h"
#include "boot/decompression.h"
#include "boot/image_layout.h"
#include "firmware/pages.h"
#include "tests/bench/zstd_routing.h"
#include "tests/sim/carried_payload.h"
#include "tests/sim/sim_firmware.h"
#include "tools/payload_compressor.h"
#include "tools/payload_workers.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

constexpr uint64_t MiB = 1 << 20;
constexpr uint64_t GRANULE = 0x10000;

struct options {
    uint64_t corpus_bytes = 64 * MiB;
    std::string image;
    int rounds = 10;
    bool run_tool = true;
};

double seconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

double mib_per_second(uint64_t bytes, double seconds) { return double(bytes) / MiB / seconds; }

bool is_elf_file(const fs::path &path)
{
    std::error_code error;
    if (!fs::is_regular_file(path, error) || fs::is_symlink(path, error))
        return false;
    std::ifstream file(path, std::ios::binary);
    char magic[4] = {};
    file.read(magic, 4);
    return file && std::memcmp(magic, "\x7f" "ELF", 4) == 0;
}

// Real machine code, the way a kernel image is: whole ELF files from the system's program and
// library folders, in a fixed order, until the corpus is full.
std::vector<uint8_t> collect_machine_code(uint64_t bytes, std::vector<std::string> *sources)
{
    std::vector<fs::path> files;
    for (const char *folder : {"/usr/bin", "/usr/lib", "/usr/libexec", "/usr/sbin"}) {
        std::error_code error;
        for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error), end;
             it != end; it.increment(error)) {
            if (error)
                break;
            if (is_elf_file(it->path()))
                files.push_back(it->path());
        }
        sources->push_back(folder);
    }
    std::sort(files.begin(), files.end());

    std::vector<uint8_t> corpus;
    corpus.reserve(bytes);
    for (const fs::path &path : files) {
        std::ifstream file(path, std::ios::binary);
        std::vector<char> content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        uint64_t take = std::min<uint64_t>(content.size(), bytes - corpus.size());
        corpus.insert(corpus.end(), content.begin(), content.begin() + take);
        if (corpus.size() == bytes)
            break;
    }
    return corpus;
}

// ---- decompression ----------------------------------------------------------------------

// The times of the rounds of one way of decompressing, and whether every output was exact.
struct timings {
    std::vector<double> seconds;
    bool exact = true;

    void add(double round_seconds, bool round_exact)
    {
        seconds.push_back(round_seconds);
        exact = exact && round_exact;
    }

    double best() const { return *std::min_element(seconds.begin(), seconds.end()); }
    double median() const
    {
        std::vector<double> sorted = seconds;
        std::sort(sorted.begin(), sorted.end());
        size_t middle = sorted.size() / 2;
        return sorted.size() % 2 == 1 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
    }
};

struct decompression_figures {
    timings glue;
    timings direct;
    unsigned copy_mem_calls;
    unsigned set_mem_calls;
};

// The output is compared outside the timed part, then the pages are cleared, so that a run
// which wrote nothing cannot pass off the previous run's output as its own.
bool output_is_exact_then_clear(EFI_PHYSICAL_ADDRESS image, const std::vector<uint8_t> &corpus)
{
    void *output = reinterpret_cast<void *>(image);
    bool exact = std::memcmp(output, corpus.data(), corpus.size()) == 0;
    std::memset(output, 0, corpus.size());
    return exact;
}

// Preparation (the workspace) and decompression into the placed pages, as the entry runs them.
double time_glue(sim::sim_firmware &sim, EFI_PHYSICAL_ADDRESS image, const std::vector<uint8_t> &corpus,
                 unsigned *copies, unsigned *fills)
{
    unsigned copies_before = sim.calls(sim::service::CopyMem);
    unsigned fills_before = sim.calls(sim::service::SetMem);
    bench::route_zstd_through_firmware(true);
    clock_type::time_point start = clock_type::now();

    uint64_t size = 0;
    efi_status status = prepare_payload_decompression(&size);
    image_protection applied = {};
    if (status.ok())
        status = decompress_payload(image, size, &applied);

    double seconds = seconds_since(start);
    bench::route_zstd_through_firmware(false);
    if (status.failed() || size != corpus.size()) {
        std::fprintf(stderr, "decompress_payload failed: 0x%llx\n", static_cast<unsigned long long>(status.code));
        std::exit(1);
    }
    *copies = sim.calls(sim::service::CopyMem) - copies_before;
    *fills = sim.calls(sim::service::SetMem) - fills_before;
    return seconds;
}

// The same decoder called directly, into the same pages, with the C library's copies.
double time_direct(ZSTD_DCtx *context, EFI_PHYSICAL_ADDRESS image, uint64_t capacity, const payload_span &payload)
{
    clock_type::time_point start = clock_type::now();
    size_t result = ZSTD_decompressDCtx(context, reinterpret_cast<void *>(image), capacity, payload.frame,
                                        payload.frame_size);
    double seconds = seconds_since(start);
    if (ZSTD_isError(result)) {
        std::fprintf(stderr, "ZSTD_decompressDCtx failed: %s\n", ZSTD_getErrorName(result));
        std::exit(1);
    }
    return seconds;
}

decompression_figures measure_decompression(const std::vector<uint8_t> &corpus, const std::vector<uint8_t> &payload,
                                            int rounds)
{
    sim::sim_firmware sim;
    // The code-region size only steers the cache clean, which IDC skips: on the host the
    // processor stand-in would only record the lines, which is no measure of anything.
    sim::install_carried_payload(payload, static_cast<uint32_t>(corpus.size() / 2 / GRANULE * GRANULE));
    cpu_recording::reset(1ull << 28, 0);

    EFI_PHYSICAL_ADDRESS image = 0;
    if (alloc_pages_below(corpus.size(), &image, ~0ull).failed()) {
        std::fprintf(stderr, "the simulated firmware has no room for the image\n");
        std::exit(1);
    }
    ZSTD_DCtx *context = ZSTD_createDCtx();
    payload_span span = carried_payload();

    // One untimed run of each touches every destination page first, then the rounds, taken in
    // turns (and in alternating order) so that both see the same machine: the figures of a
    // shared machine vary by several per cent from run to run.
    decompression_figures figures = {};
    unsigned copies = 0, fills = 0;
    auto glue = [&] { return time_glue(sim, image, corpus, &copies, &fills); };
    auto direct = [&] { return time_direct(context, image, corpus.size(), span); };
    auto run = [&](auto decompress, timings *into) {
        double seconds = decompress();
        bool exact = output_is_exact_then_clear(image, corpus);
        if (into)
            into->add(seconds, exact);
    };
    run(glue, nullptr);
    run(direct, nullptr);
    for (int round = 0; round < rounds; round++) {
        bool glue_first = round % 2 == 0;
        if (glue_first)
            run(glue, &figures.glue);
        run(direct, &figures.direct);
        if (!glue_first)
            run(glue, &figures.glue);
    }
    figures.copy_mem_calls = copies;
    figures.set_mem_calls = fills;

    ZSTD_freeDCtx(context);
    free_page_allocation(corpus.size(), image);
    return figures;
}

// ---- the image's own size ---------------------------------------------------------------

struct image_figures {
    std::string path;
    uint64_t text_size;
    uint64_t code_before_payload;
    uint64_t read_only_after_payload;  // up to the last non-zero byte of .text
    uint64_t payload_bytes;            // frame and trailer
};

template <typename T>
T read_at(const std::vector<uint8_t> &file, uint64_t offset)
{
    T value{};
    if (offset + sizeof(T) <= file.size())
        std::memcpy(&value, file.data() + offset, sizeof(T));
    return value;
}

// The file's own layout: the zimg header names the frame, the first section is .text, which
// holds the code, the frame with its trailer, and the read-only data padded with zeros.
std::optional<image_figures> read_image(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (file.size() < 0x1000 || std::memcmp(file.data() + 4, "zimg", 4) != 0)
        return std::nullopt;

    uint32_t payload_offset = read_at<uint32_t>(file, 0x08);
    uint32_t payload_size = read_at<uint32_t>(file, 0x0C);
    uint32_t pe_offset = read_at<uint32_t>(file, 0x3C);
    uint16_t optional_size = read_at<uint16_t>(file, pe_offset + 20);
    uint64_t section = pe_offset + 24 + optional_size;
    uint32_t text_size = read_at<uint32_t>(file, section + 8);
    uint32_t text_start = read_at<uint32_t>(file, section + 20);
    if (uint64_t(text_start) + text_size > file.size() || payload_offset < text_start)
        return std::nullopt;

    uint64_t end = uint64_t(text_start) + text_size;
    while (end > text_start && file[end - 1] == 0)
        end--;
    uint64_t payload_end = uint64_t(payload_offset) + payload_size + 4;
    return image_figures{path, text_size, payload_offset - text_start, end > payload_end ? end - payload_end : 0,
                         payload_size + 4ull};
}

// ---- compression ------------------------------------------------------------------------

struct compression_figures {
    double seconds;
    uint64_t frame_bytes;
};

compression_figures compress_with_builder(const std::vector<uint8_t> &corpus, std::vector<uint8_t> *payload)
{
    clock_type::time_point start = clock_type::now();
    *payload = mkimage::compress_payload(corpus);
    return {seconds_since(start), payload->size() - mkimage::PAYLOAD_TRAILER_SIZE};
}

// Runs a program (found on PATH unless the name holds a slash) with its standard output
// discarded; true when it exits with 0. The child's resource use goes to usage if given.
bool run_program(std::vector<std::string> arguments, struct rusage *usage)
{
    std::vector<char *> argv;
    for (std::string &argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return false;
    int wait_status = 0;
    struct rusage child_usage = {};
    if (wait4(child, &wait_status, 0, &child_usage) != child || !WIFEXITED(wait_status) ||
        WEXITSTATUS(wait_status) != 0)
        return false;
    if (usage)
        *usage = child_usage;
    return true;
}

// The zstd tool on a file, at the builder's level and window, on all cores, with a checksum
// and without the content size, plus any further arguments; its output goes beside the input.
std::optional<compression_figures> compress_with_tool(const fs::path &input, const std::vector<std::string> &extra,
                                                      std::string *command)
{
    fs::path output = input.string() + ".zst";
    std::vector<std::string> arguments = {"zstd", "-" + std::to_string(mkimage::PAYLOAD_COMPRESSION_LEVEL),
                                          "--long=" + std::to_string(mkimage::PAYLOAD_WINDOW_LOG), "-T0", "--check",
                                          "--no-content-size"};
    if (mkimage::PAYLOAD_COMPRESSION_LEVEL > 19)
        arguments.insert(arguments.begin() + 1, "--ultra");
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    for (const std::string &argument : arguments)
        *command += (command->empty() ? "" : " ") + argument;
    arguments.insert(arguments.end(), {"-q", "-f", input.string(), "-o", output.string()});

    clock_type::time_point start = clock_type::now();
    if (!run_program(arguments, nullptr))
        return std::nullopt;
    double seconds = seconds_since(start);

    std::error_code error;
    uint64_t bytes = fs::file_size(output, error);
    fs::remove(output, error);
    if (error)
        return std::nullopt;
    return compression_figures{seconds, bytes};
}

// ---- report -----------------------------------------------------------------------------

std::vector<std::string> image_candidates(const options &opts)
{
    if (!opts.image.empty())
        return {opts.image};
    std::string build = QUARN_BUILD_DIR;
    return {build + "/smoke.efi", build + "/e2e/probe.efi"};
}

void report_image(const options &opts)
{
    std::vector<std::string> candidates = image_candidates(opts);
    for (const std::string &path : candidates) {
        std::optional<image_figures> image = read_image(path);
        if (!image)
            continue;
        std::printf("image without payload: %llu bytes of code and read-only data (%llu code before the payload, "
                    "%llu read-only data after it); .text %llu bytes with a %llu-byte payload; from %s\n",
                    static_cast<unsigned long long>(image->code_before_payload + image->read_only_after_payload),
                    static_cast<unsigned long long>(image->code_before_payload),
                    static_cast<unsigned long long>(image->read_only_after_payload),
                    static_cast<unsigned long long>(image->text_size),
                    static_cast<unsigned long long>(image->payload_bytes), path.c_str());
        return;
    }
    std::string looked;
    for (const std::string &path : candidates)
        looked += " " + path;
    std::printf("image without payload: not built (looked for:%s)\n", looked.c_str());
}

double compression_ratio(const std::vector<uint8_t> &corpus, uint64_t frame_bytes)
{
    return double(corpus.size()) / double(frame_bytes);
}

void report_builder(const std::vector<uint8_t> &corpus, const compression_figures &builder)
{
    std::printf("builder compression: %.2f s, %llu -> %llu bytes, ratio %.3f (level %d, window log %d, %d MiB jobs, "
                "in the benchmark's process)\n",
                builder.seconds, static_cast<unsigned long long>(corpus.size()),
                static_cast<unsigned long long>(builder.frame_bytes), compression_ratio(corpus, builder.frame_bytes),
                mkimage::PAYLOAD_COMPRESSION_LEVEL, mkimage::PAYLOAD_WINDOW_LOG,
                int(mkimage::PAYLOAD_JOB_SIZE / MiB));
}

// The corpus as a file for the programs that the benchmark runs, removed at the end.
struct corpus_file {
    fs::path path = fs::temp_directory_path() / ("payload_bench." + std::to_string(getpid()));

    explicit corpus_file(const std::vector<uint8_t> &corpus)
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char *>(corpus.data()), static_cast<std::streamsize>(corpus.size()));
    }
    ~corpus_file()
    {
        std::error_code error;
        fs::remove(path, error);
    }
    corpus_file(const corpus_file &) = delete;
    corpus_file &operator=(const corpus_file &) = delete;
};

// The worker count that the builder chooses for this corpus on this machine, and what it rests on.
void report_builder_workers(const std::vector<uint8_t> &corpus)
{
    mkimage::payload_memory memory = mkimage::estimate_payload_memory(corpus.size());
    std::optional<uint64_t> available = mkimage::read_available_memory();
    std::printf("builder workers: %d (%d cores, %llu jobs, %s MiB available; estimate %llu MiB per worker, "
                "%llu MiB shared)\n",
                mkimage::payload_workers_for(corpus.size()), mkimage::available_cores(),
                static_cast<unsigned long long>(mkimage::payload_job_count(corpus.size())),
                available ? std::to_string(*available / MiB).c_str() : "unknown",
                static_cast<unsigned long long>(memory.per_worker / MiB),
                static_cast<unsigned long long>(memory.shared / MiB));
}

// The builder program itself, in a child process, building an image around the corpus: its
// time, its peak resident memory and its payload.
void report_builder_program(const corpus_file &kernel, const std::vector<uint8_t> &corpus)
{
    std::string program = std::string(QUARN_BUILD_DIR) + "/bin/quarn-mkimage";
    fs::path image = kernel.path.string() + ".efi";
    struct rusage usage = {};
    clock_type::time_point start = clock_type::now();
    bool built = run_program({program, "--code-size", std::to_string(GRANULE), kernel.path.string(), image.string()},
                             &usage);
    double seconds = seconds_since(start);
    std::optional<image_figures> figures = built ? read_image(image.string()) : std::nullopt;
    std::error_code error;
    fs::remove(image, error);
    if (!figures) {
        std::printf("builder program: could not build an image with %s\n", program.c_str());
        return;
    }
    uint64_t frame_bytes = figures->payload_bytes - mkimage::PAYLOAD_TRAILER_SIZE;
    std::printf("builder program:     %.2f s, %llu -> %llu bytes, ratio %.3f, peak memory %.0f MiB (quarn-mkimage "
                "building an image, ru_maxrss of the child)\n",
                seconds, static_cast<unsigned long long>(corpus.size()), static_cast<unsigned long long>(frame_bytes),
                compression_ratio(corpus, frame_bytes), double(usage.ru_maxrss) * 1024 / MiB);
}

void report_tool(const corpus_file &input_file, const std::vector<uint8_t> &corpus)
{
    const fs::path &input = input_file.path;
    // The tool at those settings, and once more with the builder's job size and overlap: the
    // second shows how much of a difference in ratio comes from the frame's independent jobs.
    const std::vector<std::string> variants[] = {
        {},
        {"-B" + std::to_string(mkimage::PAYLOAD_JOB_SIZE), "--zstd=ovlog=" + std::to_string(mkimage::PAYLOAD_OVERLAP_LOG)},
    };
    for (const std::vector<std::string> &extra : variants) {
        std::string command;
        std::optional<compression_figures> tool = compress_with_tool(input, extra, &command);
        if (!tool) {
            std::printf("zstd tool: could not run \"%s\"\n", command.c_str());
            continue;
        }
        std::printf("zstd tool:           %.2f s, %llu -> %llu bytes, ratio %.3f (%s)\n", tool->seconds,
                    static_cast<unsigned long long>(corpus.size()), static_cast<unsigned long long>(tool->frame_bytes),
                    compression_ratio(corpus, tool->frame_bytes), command.c_str());
        std::fflush(stdout);
    }
}

void report_decompression(const std::vector<uint8_t> &corpus, const decompression_figures &figures)
{
    unsigned version = ZSTD_versionNumber();
    std::printf("decoder: zstd %u.%u.%u, static context %zu bytes\n", version / 10000, version / 100 % 100,
                version % 100, ZSTD_estimateDCtxSize());
    std::printf("both into the same pages of the simulated firmware, %zu rounds; best and median of the rounds\n",
                figures.glue.seconds.size());
    std::printf("decompress_payload:   %8.1f MiB/s best, %8.1f MiB/s median (%.1f / %.1f ms, with workspace; "
                "%u CopyMem, %u SetMem calls)%s\n",
                mib_per_second(corpus.size(), figures.glue.best()), mib_per_second(corpus.size(), figures.glue.median()),
                figures.glue.best() * 1e3, figures.glue.median() * 1e3, figures.copy_mem_calls, figures.set_mem_calls,
                figures.glue.exact ? "" : " OUTPUT DIFFERS");
    std::printf("ZSTD_decompressDCtx:  %8.1f MiB/s best, %8.1f MiB/s median (%.1f / %.1f ms, direct)%s\n",
                mib_per_second(corpus.size(), figures.direct.best()),
                mib_per_second(corpus.size(), figures.direct.median()), figures.direct.best() * 1e3,
                figures.direct.median() * 1e3, figures.direct.exact ? "" : " OUTPUT DIFFERS");
    // Throughput is inverse to time: the ratio of the direct call's time to the boot path's.
    std::printf("throughput ratio:     %.3f best, %.3f median (target 0.97 or better)\n",
                figures.direct.best() / figures.glue.best(), figures.direct.median() / figures.glue.median());
}

options parse_options(int argc, char **argv)
{
    options opts;
    for (int index = 1; index < argc; index++) {
        std::string argument = argv[index];
        bool has_value = index + 1 < argc;
        if (argument == "--corpus-mib" && has_value)
            opts.corpus_bytes = std::max<uint64_t>(1, std::strtoull(argv[++index], nullptr, 0)) * MiB;
        else if (argument == "--image" && has_value)
            opts.image = argv[++index];
        else if (argument == "--rounds" && has_value)
            opts.rounds = std::max(1, std::atoi(argv[++index]));
        else if (argument == "--no-zstd-tool")
            opts.run_tool = false;
        else {
            std::fprintf(stderr, "usage: %s [--corpus-mib N] [--image FILE.efi] [--rounds N] [--no-zstd-tool]\n", argv[0]);
            std::exit(2);
        }
    }
    return opts;
}

}  // namespace

int main(int argc, char **argv)
{
    options opts = parse_options(argc, argv);

    std::vector<std::string> sources;
    std::vector<uint8_t> corpus = collect_machine_code(opts.corpus_bytes, &sources);
    std::string from;
    for (const std::string &source : sources)
        from += " " + source;
    std::printf("payload: %llu bytes of ELF executables and libraries from%s\n",
                static_cast<unsigned long long>(corpus.size()), from.c_str());
    std::printf("host build: build type \"%s\", sanitizers %s for product and sim code; the zstd decoder at -O2 "
                "without sanitizers\n",
                QUARN_BUILD_TYPE, QUARN_SANITIZERS);
    std::fflush(stdout);

    std::vector<uint8_t> payload;
    try {
        report_builder_workers(corpus);
        report_builder(corpus, compress_with_builder(corpus, &payload));
    } catch (const std::exception &error) {
        std::fprintf(stderr, "the image builder's compression failed: %s\n", error.what());
        return 1;
    }
    std::fflush(stdout);
    corpus_file file(corpus);
    report_builder_program(file, corpus);
    std::fflush(stdout);

    report_decompression(corpus, measure_decompression(corpus, payload, opts.rounds));
    report_image(opts);
    std::fflush(stdout);

    // Last, being the slowest: at these settings the tool compresses in one job on one core.
    if (opts.run_tool)
        report_tool(file, corpus);
    return 0;
}
