// Loading the files that an option of the load options names: the search and the name rules,
// the two routes to a volume, the growing buffer, and every failure with what it releases.
#include "features/file_loading.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "firmware/console.h"
#include "firmware/pages.h"
#include "tests/boot/handoff_test_support.h"
#include "tests/features/file_test_support.h"
#include "tests/sim/sim_firmware.h"

namespace {

using namespace std::string_literals;
using namespace file_test;
using handoff_test::console_lines;
using sim::service;
using sim::sim_file;
using sim::sim_firmware;

// The outputs start with these nonzero values, so a test can tell an output that was never written
// from one that was set to 0.
constexpr EFI_PHYSICAL_ADDRESS untouched_address = 0xADD2E55;
constexpr uint64_t untouched_size = 0x512E;
// Given as both limits, this leaves the address unrestricted. The soft limit is then not the lower
// one, so each buffer takes a single AllocatePages call, which the call counts and the numbered
// failures below depend on.
constexpr uint64_t all_ones = ~0ull;

// The load options as firmware passes them: the text's units and one NUL unit.
bytes text(const std::u16string &t) { return units(t) + bytes{0, 0}; }

// Makes a text of odd length, which has half a unit at its end. The argument must not be empty.
bytes without_last_byte(bytes b)
{
    b.pop_back();
    return b;
}

// The outcome of one load. Address and size keep their starting values unless the loader writes
// them.
struct load_result {
    EFI_STATUS status;
    EFI_PHYSICAL_ADDRESS address = untouched_address;
    uint64_t size = untouched_size;
    bytes loaded;  // the buffer's bytes on success
};

// GoogleTest builds a new fixture for each test, so the simulated firmware and its call counts
// start afresh every time.
class file_loading_test : public ::testing::Test {
protected:
    // The tests compare ERROR and WARNING lines on the console. The threshold lives outside the
    // fixture, so it is set before each test and does not depend on what ran earlier.
    void SetUp() override { message_threshold = 7; }

    // Puts the files on the device that the loaded image came from, which is where a name is
    // looked up when it leads to no other volume.
    EFI_HANDLE boot_volume(const std::map<std::u16string, sim_file> &files)
    {
        return fw.install_file_system(files, fw.loaded_image().DeviceHandle);
    }

    // Runs one load over raw option bytes. On success the buffer stays allocated and only its
    // bytes are copied into the result, so a test that checks for leftovers must free it first.
    load_result load(const bytes &options, const std::u16string &option = u"initrd=", uint64_t soft = all_ones,
                     uint64_t hard = all_ones)
    {
        fw.set_load_options_raw(options);
        load_result r;
        // The option's length is passed in bytes, not units: the 7 units of initrd= make 14.
        r.status = load_files_from_option(&fw.loaded_image(), option.data(), uint32_t(option.size() * 2), soft, hard,
                                          &r.address, &r.size)
                       .code;
        // Only success gives an address that may be read; otherwise it is 0 or still the starting
        // value.
        if (r.status == EFI_SUCCESS)
            r.loaded.assign(reinterpret_cast<const uint8_t *>(r.address),
                            reinterpret_cast<const uint8_t *>(r.address) + r.size);
        return r;
    }

    // Nothing stays open, nothing was used after its Close, nothing was freed that was not
    // allocated, and no page or pool is left over.
    void expect_all_released(const handoff_test::ledger &before)
    {
        EXPECT_EQ(fw.open_files(), 0u);
        EXPECT_EQ(fw.closed_file_calls(), 0u);
        EXPECT_EQ(fw.bad_frees(), 0u);
        // Pages and pools are compared with the ledger taken before the load, not with an empty
        // list, so what the setup itself allocated does not count as a leak.
        EXPECT_TRUE(handoff_test::same_pages(fw.allocated_pages(), before.pages));
        EXPECT_TRUE(handoff_test::same_pool(fw.allocated_pool(), before.pool));
    }

    sim_firmware fw;
};

// ---- the search and the names ---------------------------------------------------------------

struct name_case {
    // The options are raw bytes so that a row can leave out the closing NUL or end in the middle
    // of a unit. The opened names are listed in the order they must be tried.
    const char *name;
    bytes options;
    std::vector<std::u16string> opened;
    std::u16string option = u"initrd=";
};
// Test output then shows a case by its name instead of dumping its bytes.
void PrintTo(const name_case &c, std::ostream *out) { *out << c.name; }

// WithParamInterface adds the parameter to the shared fixture, so plain and parameterized tests
// use the same helpers.
class name_rules : public file_loading_test, public ::testing::WithParamInterface<name_case> {};

// Every name is opened on the boot volume, whose files hold one byte each; the buffer holds one
// byte per name, and nothing named is EFI_NOT_READY with no buffer.
TEST_P(name_rules, OpensTheNamesBehindEveryOccurrence)
{
    const name_case &c = GetParam();
    // Only the expected names exist on the volume. If the loader cut or spelled a name
    // differently, the open would fail and so would the load.
    std::map<std::u16string, sim_file> files;
    for (const std::u16string &name : c.opened)
        files[name] = sim_file{{0x5A}};
    boot_volume(files);

    load_result r = load(c.options, c.option);
    // Order and spelling both count, with slashes already turned into backslashes.
    EXPECT_EQ(fw.opened_names(), c.opened);
    // Finding no name is a result of its own: both outputs are written as 0, whereas a failed load
    // leaves them as they were.
    if (c.opened.empty()) {
        EXPECT_EQ(r.status, EFI_NOT_READY);
        EXPECT_EQ(r.address, 0u);
        EXPECT_EQ(r.size, 0u);
        EXPECT_EQ(fw.calls(service::AllocatePages), 0u);
    } else {
        EXPECT_EQ(r.status, EFI_SUCCESS);
        EXPECT_EQ(r.size, c.opened.size());
    }
    // Finding nothing to load is silent too; EFI_NOT_READY comes without a message.
    EXPECT_EQ(fw.console_text(), "");
    EXPECT_EQ(fw.open_files(), 0u);
}

// A name of exactly 255 units, the longest that is kept. Behind it the search goes on at the very
// next unit, so an option that follows directly is still found.
const std::u16string a255(255, u'a');

// An option counts only with at least one unit behind it: "x initrd=" without a NUL has no match,
// while "initrd= a" names the empty file. units() adds no NUL and text() does. In the odd-length
// row, 9 units make 18 bytes; 17 remain, which hold 8 whole units, so the name is just "a".
INSTANTIATE_TEST_SUITE_P(
    options, name_rules,
    ::testing::Values(
        name_case{"backslashes", text(u"initrd=\\EFI\\a.img"), {u"EFI\\a.img"}},
        name_case{"slashes", text(u"initrd=/EFI/a.img"), {u"EFI\\a.img"}},
        name_case{"two_leading_slashes", text(u"initrd=//EFI/a.img"), {u"EFI\\a.img"}},
        name_case{"no_leading_separator", text(u"initrd=EFI/a.img"), {u"EFI\\a.img"}},
        name_case{"comma_belongs_to_the_name", text(u"initrd=a.img,b.img"), {u"a.img,b.img"}},
        name_case{"quote_kept_and_space_ends", text(u"initrd=\"a b\""), {u"\"a"}},
        name_case{"cr_and_tab_belong_to_the_name", text(u"initrd=a\r\tb c"), {u"a\r\tb"}},
        name_case{"inside_a_longer_word", text(u"xinitrd=a"), {u"a"}},
        name_case{"option_inside_the_name", text(u"initrd=dtb=b"), {u"dtb=b"}},
        name_case{"the_other_option_in_it", text(u"initrd=dtb=b"), {u"b"}, u"dtb="},
        name_case{"case_sensitive", text(u"INITRD=a"), {}},
        name_case{"lf_ends_a_name", text(u"initrd=a\ninitrd=b"), {u"a", u"b"}},
        name_case{"behind_a_nul", units(u"quiet\0initrd=b"s), {u"b"}},
        name_case{"long_name_cut_and_search_goes_on", text(u"initrd=" + a255 + u"initrd=b"), {a255, u"b"}},
        name_case{"option_at_the_end_has_no_match", units(u"x initrd="), {}},
        name_case{"name_at_the_very_end", units(u"initrd=x"), {u"x"}},
        name_case{"space_behind_the_option_is_an_empty_name", text(u"initrd= a"), {u""}},
        name_case{"separators_to_the_end_are_an_empty_name", units(u"initrd=/"), {u""}},
        name_case{"odd_last_byte_does_not_count", without_last_byte(units(u"initrd=ab")), {u"a"}},
        name_case{"no_options", {}, {}},
        name_case{"one_byte_of_options", {'i'}, {}}),
    [](const auto &info) { return std::string(info.param.name); });

// Options without a buffer are no text, whatever size they claim.
TEST_F(file_loading_test, OptionsWithoutABufferAreAnEmptyText)
{
    boot_volume({});
    fw.loaded_image().LoadOptions = nullptr;
    // The claimed size would cover 20 units; with a null pointer none of them may be read.
    fw.loaded_image().LoadOptionsSize = 40;
    EFI_PHYSICAL_ADDRESS address = untouched_address;
    uint64_t size = untouched_size;
    EXPECT_EQ(load_files_from_option(&fw.loaded_image(), u"initrd=", 14, all_ones, all_ones, &address, &size).code,
              EFI_NOT_READY);
    EXPECT_EQ(address, 0u);
    EXPECT_EQ(size, 0u);
}

TEST_F(file_loading_test, MissingOutputsAreRefusedBeforeAnythingIsDone)
{
    // The options do name a file, so a check made too late would show up as firmware calls in the
    // log.
    fw.set_load_options("initrd=a");
    EFI_PHYSICAL_ADDRESS address = 0;
    uint64_t size = 0;
    EXPECT_EQ(load_files_from_option(&fw.loaded_image(), u"initrd=", 14, all_ones, all_ones, nullptr, &size).code,
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(load_files_from_option(&fw.loaded_image(), u"initrd=", 14, all_ones, all_ones, &address, nullptr).code,
              EFI_INVALID_PARAMETER);
    EXPECT_TRUE(fw.call_log().empty());
}

// ---- one buffer for all files -----------------------------------------------------------------

struct growth_case {
    // The second file's size decides whether the first buffer still suffices, and with it the
    // number of allocations.
    const char *name;
    uint64_t second_size;
    unsigned allocations;
    uint64_t pages;  // of the final buffer
};
void PrintTo(const growth_case &c, std::ostream *out) { *out << c.name; }

class buffer_growth : public file_loading_test, public ::testing::WithParamInterface<growth_case> {};

// The files lie one behind the other; a buffer grows only when its pages no longer cover the
// new total, and the old one is then copied and released.
TEST_P(buffer_growth, FilesShareOneBufferThatGrowsOnlyWhenItMust)
{
    const growth_case &c = GetParam();
    // The first file has 10 bytes, which puts the totals of the two rows at 65536 and 65537, on
    // either side of a buffer boundary.
    const bytes a = content(10, 1), b = content(c.second_size, 2);
    boot_volume({{u"a", {a}}, {u"b", {b}}});

    load_result r = load(text(u"initrd=a initrd=b"));
    ASSERT_EQ(r.status, EFI_SUCCESS);
    // The files follow the order of the options, with no gap or padding between them.
    EXPECT_EQ(r.loaded, a + b);
    EXPECT_EQ(fw.calls(service::AllocatePages), c.allocations);
    // After growing, a first buffer that was not freed would be listed here as a second entry.
    // This has to be an ASSERT because the next lines index the list.
    ASSERT_EQ(fw.allocated_pages().size(), 1u) << "only the final buffer is left";
    EXPECT_EQ(fw.allocated_pages()[0].address, r.address);
    EXPECT_EQ(fw.allocated_pages()[0].pages, c.pages);
    // Buffers start on a granule boundary, which is stricter than the 4 KiB alignment of pages.
    EXPECT_EQ(r.address % ALLOC_GRANULE, 0u);
    EXPECT_EQ(fw.open_files(), 0u);
}

// Buffers are sized in steps of 16 pages, or 65536 bytes. 10 + 65526 fills one step exactly; with
// 65527 the total is one byte more, which needs 17 pages and is rounded up to 32.
INSTANTIATE_TEST_SUITE_P(sizes, buffer_growth,
                         ::testing::Values(growth_case{"second_file_fits", 65526, 1, 16},
                                           growth_case{"second_file_needs_a_new_buffer", 65527, 2, 32}),
                         [](const auto &info) { return std::string(info.param.name); });

// Both files exist and open, but a total of 0 bytes ends like options that name no file.
TEST_F(file_loading_test, OnlyEmptyFilesLoadNothing)
{
    boot_volume({{u"a", {}}, {u"b", {}}});
    load_result r = load(text(u"initrd=a initrd=b"));
    EXPECT_EQ(r.status, EFI_NOT_READY);
    EXPECT_EQ(r.address, 0u);
    EXPECT_EQ(r.size, 0u);
    EXPECT_EQ(fw.calls(service::AllocatePages), 0u);
    EXPECT_EQ(fw.calls(service::Read), 0u);
}

// Reads that deliver a little at a time still fill the file's place.
TEST_F(file_loading_test, ShortReadsAreRepeatedUntilTheFileIsComplete)
{
    const bytes a = content(1000, 3);
    // The first three reads deliver 1, 300 and 9 bytes, 310 in all, and the fourth brings the
    // remaining 690. The count of 4 also shows that no further read is made once the size is
    // reached.
    boot_volume({{u"a", {a, std::nullopt, {1, 300, 9}}}});
    load_result r = load(text(u"initrd=a"));
    ASSERT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.loaded, a);
    EXPECT_EQ(fw.calls(service::Read), 4u);
}

// Each row scripts the answers to the AllocatePages calls and lists the limits those calls must
// carry.
struct limit_case {
    const char *name;
    uint64_t soft, hard;
    std::vector<EFI_STATUS> answers;  // of the successive AllocatePages calls (EFI_SUCCESS: served)
    std::vector<uint64_t> limits;  // the highest address each call was given
    EFI_STATUS status;
};
void PrintTo(const limit_case &c, std::ostream *out) { *out << c.name; }

class buffer_limits : public file_loading_test, public ::testing::WithParamInterface<limit_case> {};

// Below the soft limit first; the hard limit only when that finds no room, or at once when the
// soft limit is not the lower one.
TEST_P(buffer_limits, SoftLimitFirstThenHardOnlyWhenOutOfRoom)
{
    const limit_case &c = GetParam();
    boot_volume({{u"a", {content(100, 4)}}});
    // Failures are numbered by call, counting from 1, so answer i belongs to call i + 1.
    // EFI_SUCCESS entries need no setup.
    for (size_t i = 0; i < c.answers.size(); i++)
        if (c.answers[i] != EFI_SUCCESS)
            fw.fail(service::AllocatePages, c.answers[i], unsigned(i + 1));
    const handoff_test::ledger before = handoff_test::take_ledger(fw);

    load_result r = load(text(u"initrd=a"), u"initrd=", c.soft, c.hard);
    EXPECT_EQ(r.status, c.status);
    std::vector<uint64_t> limits;
    for (const sim::page_request &request : fw.page_allocations_requested())
        limits.push_back(request.address);
    // Comparing the whole list fixes the order and the number of attempts, so an extra retry fails
    // the test as well.
    EXPECT_EQ(limits, c.limits);
    if (r.status == EFI_SUCCESS) {
        // The limit is the last usable byte, not the first one beyond it. The 100-byte file takes
        // one granule, so with 0x1FFFFFFF a buffer at 0x1FFF0000 just fits.
        EXPECT_LE(r.address + ALLOC_GRANULE - 1, limits.back());
    } else {
        // One message is expected even when both the soft and the hard attempt failed.
        EXPECT_EQ(console_lines(fw), (std::vector<std::string>{"ERROR: Failed to allocate memory for files"}));
        expect_all_released(before);
    }
}

// Inclusive limits: the last bytes below 512 MiB and below 1 GiB.
constexpr uint64_t soft_limit = 0x1FFFFFFF, hard_limit = 0x3FFFFFFF;

// Only EFI_OUT_OF_RESOURCES leads on to the hard limit; EFI_NOT_FOUND from the soft attempt ends
// the load after one call. In the swapped row the limits are passed the other way round, and the
// single call carries the lower one.
INSTANTIATE_TEST_SUITE_P(
    limits, buffer_limits,
    ::testing::Values(
        limit_case{"soft_limit_serves", soft_limit, hard_limit, {EFI_SUCCESS}, {soft_limit}, EFI_SUCCESS},
        limit_case{"no_room_below_soft_then_hard", soft_limit, hard_limit, {EFI_OUT_OF_RESOURCES, EFI_SUCCESS},
                   {soft_limit, hard_limit}, EFI_SUCCESS},
        limit_case{"other_soft_failure_is_not_retried", soft_limit, hard_limit, {EFI_NOT_FOUND}, {soft_limit},
                   EFI_NOT_FOUND},
        limit_case{"soft_not_lower_goes_to_hard_at_once", hard_limit, soft_limit, {EFI_SUCCESS}, {soft_limit},
                   EFI_SUCCESS},
        limit_case{"hard_fails_too", soft_limit, hard_limit, {EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES},
                   {soft_limit, hard_limit}, EFI_OUT_OF_RESOURCES}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- failures after a first file was loaded ---------------------------------------------------

struct failure_case {
    // Describes what goes wrong with the second name and how the load must end.
    const char *name;
    // Sets up the firmware failure; null when the file itself or its name is the cause.
    std::function<void(sim_firmware &)> arrange;
    sim_file second;
    std::u16string second_name;
    EFI_STATUS status;
    std::string message;
    unsigned reads;  // Read calls in all: a file that fails must not be read on and on
};
void PrintTo(const failure_case &c, std::ostream *out) { *out << c.name; }

// Name a always loads first, so each failure strikes while a buffer is already held.
class load_failures : public file_loading_test, public ::testing::WithParamInterface<failure_case> {};

// The second name fails: its message, its status, nothing written out, and the first file's
// buffer, the file and the root all released.
TEST_P(load_failures, EndTheCallAndReleaseEverything)
{
    const failure_case &c = GetParam();
    boot_volume({{u"a", {content(10, 1)}}, {u"b", c.second}});
    // Taken before the load, so the first file's buffer counts as a leak if it survives the
    // failure.
    const handoff_test::ledger before = handoff_test::take_ledger(fw);
    if (c.arrange)
        c.arrange(fw);

    load_result r = load(text(u"initrd=a initrd=" + c.second_name));
    EXPECT_EQ(r.status, c.status);
    // The first file was already in memory, but a failed load must not hand out its address or
    // size.
    EXPECT_EQ(r.address, untouched_address);
    EXPECT_EQ(r.size, untouched_size);
    // The failure is reported exactly once.
    EXPECT_EQ(console_lines(fw), (std::vector<std::string>{c.message}));
    EXPECT_EQ(fw.calls(service::Read), c.reads);
    expect_all_released(before);
}

// With the first file's 10 bytes the total is 70010, more than the 65536 of one granule. This
// forces the second AllocatePages call, the one that the larger_buffer row makes fail.
constexpr uint64_t a_large_file = 70000;  // needs a second granule behind the first file

// Failures numbered 2 let a pass and hit b. 0xFFFFFFFFFFFFFFF0 + 10 still fits in 64 bits, but
// rounding it up to a granule wraps. 0xFFFFFFFFFFFFFFFB + 10 itself wraps to 5, which would seem
// to fit the existing buffer; both must be refused before b is read. In the row with 100 bytes but
// 200 in the info, one read delivers the 100 and the next nothing, which makes 3 with a's.
INSTANTIATE_TEST_SUITE_P(
    rows, load_failures,
    ::testing::Values(
        failure_case{"boot_device_without_file_system",
                     [](sim_firmware &f) { f.fail(service::HandleProtocol, EFI_UNSUPPORTED, 2); }, {{1}}, u"b",
                     EFI_UNSUPPORTED, "ERROR: Failed to handle fs_proto", 1},
        failure_case{"boot_volume_cannot_be_opened",
                     [](sim_firmware &f) { f.fail(service::OpenVolume, EFI_DEVICE_ERROR, 2); }, {{1}}, u"b",
                     EFI_DEVICE_ERROR, "ERROR: Failed to open volume", 1},
        failure_case{"missing_file", nullptr, {{1}}, u"missing/x.img", EFI_NOT_FOUND,
                     "ERROR: Failed to open file: missing\\x.img", 1},
        failure_case{"file_info", [](sim_firmware &f) { f.fail(service::GetInfo, EFI_DEVICE_ERROR, 2); }, {{1}},
                     u"b", EFI_DEVICE_ERROR, "ERROR: Failed to get file info", 1},
        failure_case{"larger_buffer", [](sim_firmware &f) { f.fail(service::AllocatePages, EFI_OUT_OF_RESOURCES, 2); },
                     {content(a_large_file, 2)}, u"b", EFI_OUT_OF_RESOURCES,
                     "ERROR: Failed to allocate memory for files", 1},
        failure_case{"size_whose_rounding_wraps", nullptr, {{1}, 0xFFFFFFFFFFFFFFF0ull}, u"b", EFI_OUT_OF_RESOURCES,
                     "ERROR: Failed to allocate memory for files", 1},
        failure_case{"size_that_makes_the_total_wrap", nullptr, {{1}, 0xFFFFFFFFFFFFFFFBull}, u"b",
                     EFI_OUT_OF_RESOURCES, "ERROR: Failed to allocate memory for files", 1},
        failure_case{"read", [](sim_firmware &f) { f.fail(service::Read, EFI_DEVICE_ERROR, 2); },
                     {content(a_large_file, 2)}, u"b", EFI_DEVICE_ERROR, "ERROR: Failed to read file", 2},
        failure_case{"read_delivers_nothing", nullptr, {content(100, 2), std::nullopt, {0}}, u"b", EFI_DEVICE_ERROR,
                     "ERROR: Failed to read file", 2},
        failure_case{"file_shorter_than_its_info", nullptr, {content(100, 2), 200}, u"b", EFI_DEVICE_ERROR,
                     "ERROR: Failed to read file", 3},
        failure_case{"empty_file_with_a_size_in_its_info", nullptr, {{}, 200}, u"b", EFI_DEVICE_ERROR,
                     "ERROR: Failed to read file", 2},
        failure_case{"read_reports_more_than_asked", nullptr, {content(1000, 2), 100, {200}}, u"b",
                     EFI_DEVICE_ERROR, "ERROR: Failed to read file", 2}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- the text route ----------------------------------------------------------------------------

const std::u16string path_text = u"Pci(0x2,0x0)/\\EFI/b.img";
// Only the nodes of the volume, without an end node, so the rows can append a file node before
// closing the path.
const bytes named_volume = volume_nodes(2);

// One way through the text route: what the firmware can convert, how the named volume answers, and
// which volume must serve the file.
struct route_case {
    const char *name;
    bool converter;
    std::optional<bytes> converted;  // what the text converts to; none: no device path
    // A failure set here strikes the first OpenVolume call only, so the boot volume can still be
    // opened afterwards.
    EFI_STATUS open_volume;  // the named volume's OpenVolume answer
    EFI_STATUS status;
    std::vector<std::u16string> opened;
    std::vector<std::string> messages;
    bool from_named_volume;
};
void PrintTo(const route_case &c, std::ostream *out) { *out << c.name; }

// These cases pass one path text through the converter, or do without it, and watch where the load
// ends up.
class text_route : public file_loading_test, public ::testing::WithParamInterface<route_case> {};

// The boot volume holds the name both as the text and as the file-path node's name; the named
// volume holds the node's name. Whatever the outcome, the converted path is released.
TEST_P(text_route, NamesAVolumeOrGivesUpToTheBootVolume)
{
    const route_case &c = GetParam();
    // The two volumes hold files of different length, so the loaded bytes show which one was used.
    const bytes on_named = content(300, 7), on_boot = content(200, 8);
    // Both separators in the middle of the text stay, since only leading ones are dropped from an
    // option's name. The node's name keeps even its leading backslash.
    boot_volume({{u"Pci(0x2,0x0)\\\\EFI\\b.img", {on_boot}}, {u"\\EFI\\b.img", {on_boot}}});
    // The empty name is there for the row whose file node is too short to hold one.
    EFI_HANDLE volume = fw.install_file_system({{u"\\EFI\\b.img", {on_named}}, {u"", {on_named}}});
    fw.install_device_path(named_volume + end_node(), volume);
    if (c.converter)
        fw.install_device_path_from_text();
    if (c.converted)
        fw.add_text_device_path(path_text, *c.converted);
    if (c.open_volume != EFI_SUCCESS)
        fw.fail(service::OpenVolume, c.open_volume);
    // Taken after all installing is done, so only what the load itself allocates can differ.
    const handoff_test::ledger before = handoff_test::take_ledger(fw);

    load_result r = load(text(u"initrd=" + path_text));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(fw.opened_names(), c.opened);
    EXPECT_EQ(console_lines(fw), c.messages);
    if (r.status == EFI_SUCCESS) {
        EXPECT_EQ(r.loaded, c.from_named_volume ? on_named : on_boot);
        // A successful load leaves its buffer to the caller. It is freed here so that the check
        // below sees only what the loader forgot, such as the converted path.
        free_page_allocation(r.size, r.address);
    }
    expect_all_released(before);
}

// With no converter, no device path or no matching volume, the load turns silently to the boot
// volume under the option's own text. Once a volume matched, a path without a file node ends in
// EFI_LOAD_ERROR. A failed OpenVolume is reported, and only EFI_NOT_FOUND goes on to the boot
// volume, now with the node's name. The last row's node claims 2 bytes, less than its 4-byte
// header, and yields an empty name.
INSTANTIATE_TEST_SUITE_P(
    routes, text_route,
    ::testing::Values(
        route_case{"file_on_the_named_volume", true, named_volume + file_path_node(u"\\EFI/b.img") + end_node(),
                   EFI_SUCCESS, EFI_SUCCESS, {u"\\EFI\\b.img"}, {}, true},
        route_case{"no_converter", false, std::nullopt, EFI_SUCCESS, EFI_SUCCESS, {u"Pci(0x2,0x0)\\\\EFI\\b.img"}, {},
                   false},
        route_case{"text_that_is_no_device_path", true, std::nullopt, EFI_SUCCESS, EFI_SUCCESS,
                   {u"Pci(0x2,0x0)\\\\EFI\\b.img"}, {}, false},
        route_case{"path_on_no_volume", true, volume_nodes(9) + file_path_node(u"\\EFI/b.img") + end_node(),
                   EFI_SUCCESS, EFI_SUCCESS, {u"Pci(0x2,0x0)\\\\EFI\\b.img"}, {}, false},
        route_case{"volume_without_file", true, named_volume + end_node(), EFI_SUCCESS, EFI_LOAD_ERROR, {},
                   {"WARNING: Unexpected device path node type: (7f, ff)"}, false},
        route_case{"volume_not_found_leaves_the_node_name_to_the_boot_volume", true,
                   named_volume + file_path_node(u"\\EFI/b.img") + end_node(), EFI_NOT_FOUND, EFI_SUCCESS,
                   {u"\\EFI\\b.img"}, {"ERROR: Failed to open volume"}, false},
        route_case{"volume_fails", true, named_volume + file_path_node(u"\\EFI/b.img") + end_node(), EFI_DEVICE_ERROR,
                   EFI_DEVICE_ERROR, {}, {"ERROR: Failed to open volume"}, false},
        route_case{"file_node_shorter_than_its_header_has_an_empty_name", true,
                   named_volume + bytes{MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 2, 0} + end_node(), EFI_SUCCESS,
                   EFI_SUCCESS, {u""}, {}, true}),
    [](const auto &info) { return std::string(info.param.name); });

// A node's name is cut at 255 units like a name from the options.
TEST_F(file_loading_test, FileNodeNameIsCutAt255Units)
{
    const std::u16string long_name(300, u'c');
    // The boot volume is empty, so the load can succeed only through the named volume.
    boot_volume({});
    // The file exists only under the first 255 of the 300 units; opening the full name would find
    // nothing.
    EFI_HANDLE volume = fw.install_file_system({{long_name.substr(0, 255), {{1, 2, 3}}}});
    fw.install_device_path(named_volume + end_node(), volume);
    fw.install_device_path_from_text();
    // The text is a plain "p": the converter is asked about any name, whether or not it looks like
    // a path.
    fw.add_text_device_path(u"p", named_volume + file_path_node(long_name) + end_node());

    load_result r = load(text(u"initrd=p"));
    EXPECT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(fw.opened_names(), (std::vector<std::u16string>{long_name.substr(0, 255)}));
}

// The converter is located for the first name and kept, also for a later call; without one,
// every name asks again.
TEST_F(file_loading_test, ConverterIsLocatedOnceAndKept)
{
    boot_volume({{u"a", {{1}}}, {u"b", {{2}}}});
    // Two names behind one option and one behind another, so lookups can be counted within a call
    // and across calls.
    fw.set_load_options("initrd=a initrd=b dtb=a");
    EFI_PHYSICAL_ADDRESS address = 0;
    uint64_t size = 0;

    EXPECT_EQ(load_files_from_option(&fw.loaded_image(), u"initrd=", 14, all_ones, all_ones, &address, &size).code,
              EFI_SUCCESS);
    // No converter is installed yet, and a failed lookup is not remembered: names a and b each ask
    // once.
    EXPECT_EQ(fw.calls(service::LocateProtocol), 2u);

    // No text is registered with this converter, so each name still ends up on the boot volume
    // after a conversion that yields nothing.
    fw.install_device_path_from_text();
    EXPECT_EQ(load_files_from_option(&fw.loaded_image(), u"initrd=", 14, all_ones, all_ones, &address, &size).code,
              EFI_SUCCESS);
    EXPECT_EQ(load_files_from_option(&fw.loaded_image(), u"dtb=", 8, all_ones, all_ones, &address, &size).code,
              EFI_SUCCESS);
    // The counts run on from the first load. Its 2 lookups plus the one that finds the converter
    // make 3; the second name and the later dtb= load add none.
    EXPECT_EQ(fw.calls(service::LocateProtocol), 3u);
    // Every name is still converted once the converter is there: a and b for initrd=, then a for
    // dtb=.
    EXPECT_EQ(fw.calls(service::ConvertTextToDevicePath), 3u);
}

}  // namespace
