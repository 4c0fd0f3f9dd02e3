// How quarn-mkimage finds what it links with: the linker on PATH, and the image's files in
// lib/quarn beside its own bin/ directory, wherever the tree that holds it lies.
#include "tools/tool_locations.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "tools/build_error.h"
#include "tools/stub_linker.h"
#include "tools/subprocess.h"
#include "tools_test_support.h"

namespace {

namespace fs = std::filesystem;
using mkimage_test::scratch_dir;
using testing::HasSubstr;
using testing::StartsWith;

// The mode is set by a separate chmod because a file created through a stream gets no execute
// bits. The ASSERT returns only from this helper, so a test goes on after a failed chmod, with the
// failure recorded.
void make_program(const fs::path &path, mode_t mode = 0755) {
    fs::create_directories(path.parent_path());
    mkimage_test::write_file(path.string(), std::vector<uint8_t>{'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n'});
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

TEST(find_linker, prefers_the_versioned_name_then_the_first_directory) {
    const scratch_dir dir;
    const fs::path a = dir.path() / "a", b = dir.path() / "b", c = dir.path() / "c";
    make_program(a / "ld.lld");
    make_program(b / "ld.lld-14");
    make_program(b / "ld.lld");
    make_program(c / "ld.lld-14", 0644);  // not executable
    // The name outranks the directory order: with PATH a:b, a holds only ld.lld and b holds
    // ld.lld-14, and b's file must win although a comes first. In the last case c's ld.lld-14 has
    // mode 0644, so the search must pass over it and settle for a/ld.lld.
    const struct {
        const char *name;
        std::string path;
        fs::path expected;
    } cases[] = {
        {"ld.lld-14 anywhere before ld.lld", a.string() + ":" + b.string(), b / "ld.lld-14"},
        {"the first directory that has it", b.string() + ":" + a.string(), b / "ld.lld-14"},
        {"ld.lld when there is no ld.lld-14", c.string() + ":" + a.string(), a / "ld.lld"},
    };
    // The loop variable c hides the directory c from here on; the table was filled from the
    // directory before that.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mkimage::find_linker(c.path), c.expected.string());
    }
}

TEST(find_linker, refuses_naming_the_directories_it_searched) {
    const scratch_dir dir;
    // The one candidate lacks its execute bits and the second directory does not exist, so a file
    // that is merely present must not count as a linker.
    make_program(dir.path() / "ld.lld", 0644);
    const std::string path = dir.path().string() + ":/nonexistent";
    try {
        mkimage::find_linker(path);
        // Reached only when nothing was thrown. An exception of another type passes the handler
        // below and fails the test through gtest.
        ADD_FAILURE() << "found a linker";
    } catch (const mkimage::build_error &error) {
        EXPECT_THAT(error.what(), HasSubstr("no ld.lld-14 or ld.lld in PATH \"" + path + "\""));
        EXPECT_THAT(error.what(), HasSubstr("--lld"));
    }
}

// A copy of the built tool, run as a user would run it: from a tree of its own, with no options
// or variables that name the image's files. The tree holds bin/quarn-mkimage and, when given,
// lib/quarn with the fixture program's archives and the image's linker script.
class installed_tool : public testing::Test {
protected:
    void SetUp() override {
        for (const char *name : {"QUARN_LLD", "QUARN_IMAGE_DIR", "QUARN_IMAGE_LINKER_SCRIPT"}) {
            if (const char *value = std::getenv(name)) {
                // The value is copied into a string before unsetenv, because the pointer from
                // getenv need not stay valid after the variable is removed.
                saved_.emplace_back(name, value);
                unsetenv(name);
            }
        }
        fs::create_directories(tree_.path() / "bin");
        // A real copy, not a link: the tool looks beside its real place, so a link would lead it
        // back to the build tree.
        fs::copy_file(QUARN_TEST_MKIMAGE, tree_.path() / "bin" / "quarn-mkimage");
        mkimage_test::write_file(work_.file("kernel"), mkimage_test::sample_kernel(0x20000));
    }
    void TearDown() override {
        for (const auto &[name, value] : saved_) {
            setenv(name.c_str(), value.c_str(), 1);
        }
    }

    // Kept out of SetUp so that a test can also run the tool with no lib/quarn at all. The linker
    // script is renamed to image.ld, the name that fill_in_defaults appends to the image
    // directory.
    void install_image_files() {
        const fs::path lib = tree_.path() / "lib" / "quarn";
        fs::create_directories(lib);
        for (const char *archive : mkimage::IMAGE_ARCHIVES) {
            fs::copy_file(fs::path(mkimage_test::fixture_tools("got_unused").image_dir) / archive, lib / archive);
        }
        fs::copy_file(QUARN_TEST_LINKER_SCRIPT, lib / "image.ld");
    }

    // The code size is given because the sample kernel has no PE section table to take it from;
    // 0x10000 is one 64 KiB unit, below the kernel's 0x20000 bytes. No --lld is passed, so the
    // linker comes from PATH.
    mkimage::program_result run(const fs::path &program) {
        return mkimage::run_program({program.string(), "--code-size", "0x10000", work_.file("kernel"),
                                     work_.file("image.efi")},
                                    work_.path());
    }

    scratch_dir tree_;
    scratch_dir work_;
    std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(installed_tool, refuses_in_one_line_where_its_lib_quarn_is_missing) {
    const auto result = run(tree_.path() / "bin" / "quarn-mkimage");
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.output, StartsWith("quarn-mkimage: cannot find the image's archive libquarn_image.a: no file " +
                                          (tree_.path() / "lib/quarn/libquarn_image.a").string()));
    // The first newline must be the last character, which makes the message exactly one line.
    EXPECT_EQ(result.output.find('\n'), result.output.size() - 1) << result.output;
    EXPECT_FALSE(fs::exists(work_.file("image.efi")));
}

// Started directly or through a link from elsewhere: the files are found beside the program's
// real place.
TEST_F(installed_tool, builds_with_the_files_beside_its_real_place) {
    install_image_files();
    const fs::path elsewhere = work_.path() / "elsewhere" / "bin";
    fs::create_directories(elsewhere);
    // Nothing lies in a lib/quarn beside this link, so a lookup based on the path the program was
    // started by would fail.
    fs::create_symlink(tree_.path() / "bin" / "quarn-mkimage", elsewhere / "quarn-mkimage");
    for (const fs::path &program : {tree_.path() / "bin" / "quarn-mkimage", elsewhere / "quarn-mkimage"}) {
        SCOPED_TRACE(program.string());
        const auto result = run(program);
        ASSERT_TRUE(result.succeeded()) << result.output;
        EXPECT_THAT(result.output, StartsWith("quarn-mkimage: wrote " + work_.file("image.efi")));
        mkimage_test::expect_image_layout(mkimage_test::read_file(work_.file("image.efi")),
                                          mkimage_test::sample_kernel(0x20000), 0x10000);
        // Without this the second round could pass on the image that the first one left.
        fs::remove(work_.file("image.efi"));
    }
}

}  // namespace
