// The quarn-mkimage command end to end: kernel in, image file out, or a one-line refusal and
// nothing left behind.
#include "tools/command_line.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>

#include "tools/stub_linker.h"
#include "tools_test_support.h"

namespace {

using mkimage_test::scratch_dir;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

// What one run of the command left for its caller: exit status and the two streams, kept apart so
// that a test can require one of them to be empty.
struct command_result {
    int status;
    std::string out;
    std::string err;
};

// Runs the command in-process with its temporary directories steered into tmp_, while kernels and
// outputs live in work_. With the two apart, a test can check each for leftovers. The variable
// TMPDIR belongs to the whole process, so SetUp saves it and TearDown puts it back for the tests
// that follow.
class mkimage_command : public testing::Test {
protected:
    void SetUp() override {
        // The pointer may go stale once setenv changes the variable, so the text is copied first.
        const char *old = std::getenv("TMPDIR");
        if (old) {
            old_tmpdir_ = old;
        }
        // The builder's own temporary directories go here, so that the tests can see them go.
        setenv("TMPDIR", tmp_.path().c_str(), 1);
    }
    void TearDown() override {
        // A variable that was unset is removed again, not set to an empty string.
        if (old_tmpdir_) {
            setenv("TMPDIR", old_tmpdir_->c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }

    static std::vector<std::string> tool_options(const mkimage::link_tools &tools) {
        return {"--lld", tools.lld, "--image-dir", tools.image_dir, "--linker-script", tools.linker_script};
    }

    // args holds no program name; its first element is already an option or a file.
    command_result run(std::vector<std::string> args) {
        std::ostringstream out, err;
        const int status = mkimage::run_mkimage(args, out, err, false);
        return {status, out.str(), err.str()};
    }

    // Runs with the tools of a fixture program and the arguments given.
    command_result run_with(const std::string &program, const std::vector<std::string> &args) {
        // The fixture's options come first and the test's after them. The cases with a missing
        // linker or script rely on this: they give --lld or --linker-script a second time and
        // expect the later value to be used.
        auto all = tool_options(mkimage_test::fixture_tools(program));
        all.insert(all.end(), args.begin(), args.end());
        return run(all);
    }

    scratch_dir tmp_;
    scratch_dir work_;
    // Empty when TMPDIR was not set before the test.
    std::optional<std::string> old_tmpdir_;
};

// A kernel whose PE table gives the code size, and a raw one with --code-size: the file reads
// back with every header field as the firmware and outside tools expect.
TEST_F(mkimage_command, builds_an_image_that_reads_back_field_by_field) {
    // The code sizes are multiples of 64 KiB (0x10000) below the kernel's size, as the command
    // demands: 0x110000 is 17 times 64 KiB and lies below 0x123456. Decimal 65536 is 0x10000, and
    // is given in the --option=value form.
    const struct {
        const char *name;
        std::vector<uint8_t> kernel;
        std::vector<std::string> options;
        uint32_t code_size;
    } cases[] = {
        {"code size from the kernel's PE table", mkimage_test::pe_kernel(0x60000, 0x40000), {}, 0x40000},
        {"code size given", mkimage_test::sample_kernel(0x123456), {"--code-size", "0x110000"}, 0x110000},
        {"code size given in decimal", mkimage_test::sample_kernel(0x20001), {"--code-size=65536"}, 0x10000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string kernel = work_.file("kernel");
        const std::string output = work_.file("image.efi");
        mkimage_test::write_file(kernel, c.kernel);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {kernel, output});

        const auto result = run_with("got_unused", args);
        // Without an image the checks below have nothing to read, so a failure stops the test here
        // and shows the command's own message.
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_THAT(result.out, StartsWith("quarn-mkimage: wrote " + output + ": kernel " +
                                           std::to_string(c.kernel.size()) + " bytes"));
        mkimage_test::expect_image_layout(mkimage_test::read_file(output), c.kernel, c.code_size);
        // Just input and output remain: a temporary file left beside the output would show up as a
        // third name.
        EXPECT_THAT(work_.entries(), ElementsAre("image.efi", "kernel"));
        EXPECT_TRUE(tmp_.entries().empty());
        // Removed so that the next case can't pass on this case's image.
        std::filesystem::remove(output);
    }
}

// A kernel in the Image format whose memory image reaches past its file is padded with zeros to
// image_size: the trailer then gives that size, and the code region may reach past the file.
TEST_F(mkimage_command, pads_a_kernel_to_the_image_size_its_header_states) {
    // The file has 0x20100 bytes and its header states 0x40000. A code region of 0x30000 is beyond
    // the file yet below the padded size, so it is accepted; 0x10000 lies within both.
    const struct {
        const char *name;
        std::vector<std::string> options;
        uint32_t code_size;
    } cases[] = {
        {"code region within the file", {"--code-size", "0x10000"}, 0x10000},
        {"code region past the file", {"--code-size", "0x30000"}, 0x30000},
    };
    const std::vector<uint8_t> kernel = mkimage_test::image_format_kernel(0x20100, 0x40000);
    std::vector<uint8_t> padded = kernel;
    // The expected payload: the file's bytes, then 0x40000 - 0x20100 = 0x1ff00 zeros.
    padded.resize(0x40000, 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        mkimage_test::write_file(work_.file("kernel"), kernel);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {work_.file("kernel"), work_.file("image.efi")});
        const auto result = run_with("got_unused", args);
        ASSERT_EQ(result.status, 0) << result.err;
        // 131328 is 0x20100, the size of the file before padding; the padded size is reported
        // separately.
        EXPECT_THAT(result.out, HasSubstr(": kernel 131328 bytes (code region " +
                                          (c.code_size == 0x10000 ? std::string("0x10000") : "0x30000") +
                                          "), padded to image_size 0x40000, payload "));
        // Both cases write to one path, so the second also shows that an existing output is
        // replaced.
        mkimage_test::expect_image_layout(mkimage_test::read_file(work_.file("image.efi")), padded, c.code_size);
    }
}

// With the AArch64 build's archives: the real program links around a payload, passes the
// relocation check and has the layout.
TEST_F(mkimage_command, builds_the_real_image_when_its_archives_exist) {
    if (!mkimage_test::real_archives_built()) {
        GTEST_SKIP() << "the AArch64 archives are not built";
    }
    const auto kernel = mkimage_test::sample_kernel(0x30000);
    mkimage_test::write_file(work_.file("kernel"), kernel);
    auto args = tool_options(mkimage_test::real_tools());
    args.insert(args.end(), {"--code-size", "0x20000", work_.file("kernel"), work_.file("image.efi")});
    const auto result = run(args);
    ASSERT_EQ(result.status, 0) << result.err;
    mkimage_test::expect_image_layout(mkimage_test::read_file(work_.file("image.efi")), kernel, 0x20000);
}

// Every refusal: one line naming the problem, a non-zero status, no output file, no temporary
// file beside it and no temporary directory left.
TEST_F(mkimage_command, refusals_name_the_problem_and_leave_nothing_behind) {
    const std::string kernel = work_.file("kernel");
    const std::string output = work_.file("image.efi");
    const std::string empty = work_.file("empty");
    const std::string huge = work_.file("huge");
    const std::string folder = work_.file("folder");
    const std::string plain = work_.file("plain");
    const std::string bad_pe = work_.file("bad-pe");
    const std::string small_image = work_.file("small-image");
    const std::string huge_image = work_.file("huge-image");
    const std::string padded = work_.file("padded");
    mkimage_test::write_file(kernel, mkimage_test::sample_kernel(0x30000));
    mkimage_test::write_file(empty, {});
    mkimage_test::write_file(plain, mkimage_test::sample_kernel(0x30000));
    // The code size here comes from the PE table: 0x18000 is one and a half times 64 KiB, so it is
    // off the grid.
    mkimage_test::write_file(bad_pe, mkimage_test::pe_kernel(0x30000, 0x18000));
    // image_size 0x18000 is tried against --code-size 0x20000: the code region would end beyond
    // the memory image.
    mkimage_test::write_file(small_image, mkimage_test::image_format_kernel(0x30000, 0x18000));
    // 0x100000000 is 4294967296, one more than 32 bits can hold, though the file itself is small.
    mkimage_test::write_file(huge_image, mkimage_test::image_format_kernel(0x30000, 0x100000000));
    // Padding makes this 0x30000-byte kernel 0x40000 long. A code size of 0x40000 is therefore
    // compared with the padded size, and refused because it must be strictly smaller.
    mkimage_test::write_file(padded, mkimage_test::image_format_kernel(0x30000, 0x40000));
    std::filesystem::create_directory(folder);
    {
        // One byte more than the trailer can state; sparse, so nothing is written.
        const int fd = ::open(huge.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 0x100000000), 0);
        ::close(fd);
    }
    // Taken once all inputs exist, so that any difference after a run is the command's doing.
    const std::vector<std::string> before = work_.entries();

    // Status 1 means that the arguments were understood but no image could be built, 2 that the
    // command line itself was wrong. All texts in message must occur in the error, in any order.
    // Most cases use got_unused, which links, so that the fault lies in the arguments or the
    // kernel; data_overflow fails in the link, while pointer_table, x18_write and got_read fail
    // the checks on the linked image.
    const struct {
        const char *name;
        std::string program;
        std::vector<std::string> args;
        int status;
        std::vector<std::string> message;
    } cases[] = {
        {"missing kernel", "got_unused", {"--code-size", "0x10000", work_.file("none"), output}, 1,
         {"cannot read kernel " + work_.file("none"), "No such file or directory"}},
        {"kernel is a directory", "got_unused", {"--code-size", "0x10000", folder, output}, 1,
         {"cannot read kernel", "Is a directory"}},
        {"empty kernel", "got_unused", {"--code-size", "0x10000", empty, output}, 1, {"is empty"}},
        {"kernel too large for the trailer", "got_unused", {"--code-size", "0x10000", huge, output}, 1,
         {"4294967296 bytes", "32-bit size trailer"}},
        {"code size zero", "got_unused", {"--code-size", "0", kernel, output}, 1, {"code-region size 0x0 is zero"}},
        {"code size off the 64 KiB grid", "got_unused", {"--code-size", "0x18000", kernel, output}, 1,
         {"0x18000 is not a multiple of 64 KiB"}},
        {"code size of the whole kernel", "got_unused", {"--code-size", "0x30000", kernel, output}, 1,
         {"is not below the kernel's size"}},
        {"no code size and no PE table", "got_unused", {plain, output}, 1, {"no PE section table", "--code-size"}},
        {"PE table with a data section off the grid", "got_unused", {bad_pe, output}, 1,
         {"0x18000 (from the kernel's PE section table) is not a multiple of 64 KiB"}},
        {"image_size below the code region", "got_unused", {"--code-size", "0x20000", small_image, output}, 1,
         {"the kernel's image_size 0x18000 is below its code-region size 0x20000"}},
        {"image_size beyond the trailer", "got_unused", {"--code-size", "0x20000", huge_image, output}, 1,
         {"the kernel's image_size 0x100000000 is 4294967296 bytes", "32-bit size trailer"}},
        {"code size of the whole padded kernel", "got_unused", {"--code-size", "0x40000", padded, output}, 1,
         {"0x40000 is not below the kernel's size (kernel size 0x40000)"}},
        {"output in a missing directory", "got_unused", {"--code-size", "0x10000", kernel, work_.file("no/image.efi")},
         1, {"cannot write output " + work_.file("no/image.efi"), "No such file or directory"}},
        {"output is a directory", "got_unused", {"--code-size", "0x10000", kernel, folder}, 1,
         {"cannot write output " + folder, "Is a directory"}},
        {"link fails on too much initialised data", "data_overflow", {"--code-size", "0x10000", kernel, output}, 1,
         {"linking the image failed", "error:"}},
        {"archives missing", "no_such_program", {"--code-size", "0x10000", kernel, output}, 1,
         {"cannot find the image's archive libquarn_image.a: no file " + std::string(QUARN_TEST_FIXTURE_DIR) +
          "/no_such_program/libquarn_image.a", "--image-dir"}},
        {"linker script missing", "got_unused",
         {"--linker-script", work_.file("none.ld"), "--code-size", "0x10000", kernel, output}, 1,
         {"cannot find the image's linker script: no file " + work_.file("none.ld")}},
        {"linker missing", "got_unused", {"--lld", work_.file("no-lld"), "--code-size", "0x10000", kernel, output}, 1,
         {"cannot run " + work_.file("no-lld")}},
        {"pointer table needs relocations", "pointer_table", {"--code-size", "0x10000", kernel, output}, 1,
         {"the linked image needs a load-time relocation: R_AARCH64_RELATIVE", "fixture_names", "and 1 more"}},
        {"an instruction writes x18", "x18_write", {"--code-size", "0x10000", kernel, output}, 1,
         {"the linked image writes x18 (the firmware's register): instruction 0xaa0003f2 in fixture_part at 0x",
          "and 1 more"}},
        {"a GOT slot that is read", "got_read", {"--code-size", "0x10000", kernel, output}, 1,
         {"needs a load-time relocation", "a GOT slot read by the instruction"}},
        {"no arguments", "got_unused", {}, 2, {"expects two arguments, KERNEL and OUTPUT", "--help"}},
        {"one argument too many", "got_unused", {kernel, output, output}, 2, {"expects two arguments"}},
        {"unknown option", "got_unused", {"--level", "3", kernel, output}, 2, {"unknown option --level"}},
        {"code size that is no number", "got_unused", {"--code-size", "64K", kernel, output}, 2,
         {"--code-size: '64K' is not a number of bytes"}},
        {"option without its value", "got_unused", {kernel, output, "--code-size"}, 2, {"--code-size needs a value"}},
    };
    // One set of inputs serves all cases, so a case that changed work_ would disturb those after
    // it; the comparison with before catches added or missing entries.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = run_with(c.program, c.args);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, "");
        EXPECT_THAT(result.err, StartsWith("quarn-mkimage: "));
        // The first newline must be the last character. An empty error would slip through, as npos
        // equals 0 - 1 in size_t, but the StartsWith check has failed by then.
        EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "not one line: " << result.err;
        for (const auto &text : c.message) {
            EXPECT_THAT(result.err, HasSubstr(text));
        }
        EXPECT_EQ(work_.entries(), before);
        // folder serves as the output in one case; a temporary file made inside it would not have
        // to show in the listing of work_.
        EXPECT_TRUE(std::filesystem::is_empty(folder));
        EXPECT_TRUE(tmp_.entries().empty());
    }
}

// pointer_table is refused for its relocations only after the link, so the old file must survive
// until the new image has passed its checks.
TEST_F(mkimage_command, a_failed_build_leaves_an_existing_output_untouched) {
    const std::string kernel = work_.file("kernel");
    const std::string output = work_.file("image.efi");
    mkimage_test::write_file(kernel, mkimage_test::sample_kernel(0x30000));
    const std::vector<uint8_t> previous = {'o', 'l', 'd'};
    mkimage_test::write_file(output, previous);
    const auto result = run_with("pointer_table", {"--code-size", "0x10000", kernel, output});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(mkimage_test::read_file(output), previous);
    EXPECT_THAT(work_.entries(), ElementsAre("image.efi", "kernel"));
}

// Calls run, not run_with: --help has to work without tools and without KERNEL and OUTPUT, and its
// text goes to the output stream with status 0.
TEST_F(mkimage_command, help_describes_the_usage) {
    const auto result = run({"--help"});
    EXPECT_EQ(result.status, 0);
    EXPECT_THAT(result.out, StartsWith("Usage: quarn-mkimage [OPTIONS] KERNEL OUTPUT\n"));
    EXPECT_THAT(result.out, HasSubstr("--code-size BYTES"));
}

}  // namespace
