// The command line made from the load options: where the walk ends, the length limit and its cut
// point, the UTF-8 conversion, the options applied, and the failures.
#include "options/command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "firmware/console.h"
#include "options/switches.h"
#include "tests/sim/sim_firmware.h"

namespace {

using ::testing::HasSubstr;

// The byte count comes from units.size(), so a NUL inside the string is copied like any other unit
// and no terminator is added: u"ab c" gives exactly 8 bytes. Cases without a NUL of their own thus
// end by their size alone.
std::vector<uint8_t> bytes_of(const std::u16string &units)
{
    std::vector<uint8_t> bytes(units.size() * 2);
    std::memcpy(bytes.data(), units.data(), bytes.size());
    return bytes;
}

std::u16string repeated(char16_t unit, size_t count) { return std::u16string(count, unit); }

// The simulated firmware is made anew for each test, so obtain() can demand that exactly one pool
// buffer exists afterwards. A second call in the same test would break that count unless the first
// line had been freed.
class command_line_test : public ::testing::Test {
protected:
    // Runs obtain_command_line; on success keeps the line and the size of its pool buffer.
    efi_status obtain()
    {
        // Errors (level 3) still print; a message at warning level or above would not.
        message_threshold = 4;
        // Null beforehand, so that the failure branch can tell an untouched result from a written
        // one.
        char *result = nullptr;
        const efi_status status = obtain_command_line(&firmware.loaded_image(), &result);
        if (status != EFI_SUCCESS) {
            EXPECT_EQ(result, nullptr) << "the result is not written on failure";
            return status;
        }
        EXPECT_NE(result, nullptr);
        line = result;
        // The line's buffer is found by its address in the simulated pool. Had the line come from
        // elsewhere, buffer_size would stay 0 and fail every walk case, as even an empty line
        // takes 1 byte.
        for (const sim::pool_allocation &pool : firmware.allocated_pool())
            if (pool.buffer == result) {
                buffer_size = pool.size;
                EXPECT_EQ(pool.type, EfiLoaderData);
            }
        EXPECT_EQ(firmware.allocated_pool().size(), 1u) << "only the line stays allocated";
        return status;
    }

    sim::sim_firmware firmware;
    std::string line;
    uint64_t buffer_size = 0;
};

// ---- the walk and the conversion --------------------------------------------------------------

struct walk_case {
    const char *name;
    std::vector<uint8_t> load_options;
    std::string line;
    // Bytes allocated, the closing NUL included: "ab c" takes 5. It follows the walk's count, so
    // it can exceed the line: 'a' and a high surrogate before a NUL count 1 + 3, giving 5 although
    // only "a" and its NUL are used.
    uint64_t buffer_size;
    std::string message;  // empty: nothing is printed
};
void PrintTo(const walk_case &c, std::ostream *out) { *out << c.name; }

class command_line_walk : public command_line_test, public ::testing::WithParamInterface<walk_case> {};

TEST_P(command_line_walk, GivesTheLineInABufferOfItsSize)
{
    const walk_case &c = GetParam();
    firmware.set_load_options_raw(c.load_options);
    ASSERT_EQ(obtain(), EFI_SUCCESS);
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(buffer_size, c.buffer_size);
    if (c.message.empty())
        EXPECT_EQ(firmware.console_text(), "");
    else
        EXPECT_THAT(firmware.console_text(), HasSubstr("ERROR: " + c.message + "\r\n"));
}

// Adds half a unit: two units become 5 bytes, of which the walk may use only the 2 whole units.
std::vector<uint8_t> with_odd_byte(std::vector<uint8_t> bytes)
{
    bytes.push_back('z');
    return bytes;
}

// Longer than the limit by itself and free of spaces, so the text a case puts before it must hold
// the cut point, or the line is cut to nothing.
const std::string x3000(3000, 'x');
const std::string too_long_0 = "Command line is too long: truncated to 0 bytes";

// A line may have 2047 bytes, its NUL making 2048. A longer one is cut at the last space outside
// quotes within the limit, or at 0. With the two-byte character at the limit, 100 + 1 + 1945 =
// 2046 bytes fit, 2 more do not, and the cut falls on the space at 100. Literals with a NUL inside
// pass their length, as the constructor would otherwise stop there, and split literals keep a
// following 'a' or 'b' out of the hex escape.
INSTANTIATE_TEST_SUITE_P(
    cases, command_line_walk,
    ::testing::Values(
        walk_case{"ends_at_nul", bytes_of(std::u16string(u"nokaslr quiet\0rest", 18)), "nokaslr quiet", 14, ""},
        walk_case{"ends_with_the_units", bytes_of(u"ab c"), "ab c", 5, ""},
        walk_case{"odd_size_drops_the_last_byte", with_odd_byte(bytes_of(u"ab")), "ab", 3, ""},
        walk_case{"lf_ends_it_even_quoted", bytes_of(u"\"a b\nc\""), "\"a b", 5, ""},
        walk_case{"cr_is_kept", bytes_of(u"a\r"), "a\r", 3, ""},
        walk_case{"two_byte_character", bytes_of(u"\u00e9t\u00e9"), "\xC3\xA9t\xC3\xA9", 6, ""},
        walk_case{"three_byte_character", bytes_of(u"\u0800\uffff"), "\xE0\xA0\x80\xEF\xBF\xBF", 7, ""},
        walk_case{"surrogate_pair", bytes_of(u"a\xD83D\xDE00" "b"), "a\xF0\x9F\x98\x80" "b", 7, ""},
        walk_case{"lone_low_surrogate", bytes_of(u"\xDC00" "a"), "\xEF\xBF\xBD" "a", 5, ""},
        walk_case{"high_surrogate_without_low", bytes_of(u"\xD800" "a"), "\xEF\xBF\xBD" "a", 5, ""},
        walk_case{"high_surrogate_as_last_unit", bytes_of(u"a\xD800"), "a", 2, ""},
        // Counted 3 by the walk, but the conversion leaves out a high surrogate that would end it.
        walk_case{"high_surrogate_before_nul", bytes_of(std::u16string(u"a\xD800\0", 3)), "a", 5, ""},
        walk_case{"high_surrogate_before_lf", bytes_of(u"a\xD800\nb"), "a", 5, ""},
        // The length limit.
        walk_case{"2047_bytes_stay", bytes_of(repeated(u'x', 2047)), std::string(2047, 'x'), 2048, ""},
        walk_case{"2048_bytes_without_space", bytes_of(repeated(u'x', 2048)), "", 1, too_long_0},
        walk_case{"3000_bytes_without_space", bytes_of(sim::to_utf16(x3000)), "", 1, too_long_0},
        walk_case{"cut_at_last_space", bytes_of(sim::to_utf16("xxxxxxxxxx " + x3000)), "xxxxxxxxxx", 11,
                  "Command line is too long: truncated to 10 bytes"},
        walk_case{"cut_at_last_of_several_spaces", bytes_of(sim::to_utf16("a b\tc " + x3000)), "a b\tc", 6,
                  "Command line is too long: truncated to 5 bytes"},
        walk_case{"leading_space_cuts_at_0", bytes_of(sim::to_utf16(" " + x3000)), "", 1, too_long_0},
        walk_case{"space_in_unclosed_quote_is_no_cut", bytes_of(sim::to_utf16("a \"b c " + x3000)), "a", 2,
                  "Command line is too long: truncated to 1 bytes"},
        walk_case{"quotes_stay_in_the_line", bytes_of(sim::to_utf16("\"a b\" c " + x3000)), "\"a b\" c", 8,
                  "Command line is too long: truncated to 7 bytes"},
        walk_case{"hard_space_is_no_cut", bytes_of(sim::to_utf16("xxxxx\u00A0" + x3000)), "", 1, too_long_0},
        walk_case{"two_byte_character_reaches_limit",
                  bytes_of(sim::to_utf16(std::string(100, 'x') + " " + std::string(1945, 'x') + "\u00e9")),
                  std::string(100, 'x'), 101, "Command line is too long: truncated to 100 bytes"},
        walk_case{"two_byte_character_at_2047", bytes_of(sim::to_utf16(std::string(2045, 'x') + "\u00e9")),
                  std::string(2045, 'x') + "\xC3\xA9", 2048, ""},
        walk_case{"surrogate_pair_crosses_limit",
                  bytes_of(sim::to_utf16("x " + std::string(2044, 'x')) + u"\xD83D\xDE00"), "x", 2,
                  "Command line is too long: truncated to 1 bytes"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(command_line_test, RawLoadOptionsAreMeasuredBeforeTheLineIsMade)
{
    firmware.install_measurement_protocol(sim::measurement_protocol::tpm);
    // Units behind the NUL and an odd last byte: left out of the line, not out of the measurement.
    firmware.set_load_options_raw(with_odd_byte(bytes_of(std::u16string(u"nokaslr\0xy", 10))));
    // True until the hook says otherwise, so the last check also fails if the hook never runs.
    bool line_allocated_at_measurement = true;
    // Runs at the moment of measurement. "nokaslr" needs 7 bytes and a NUL, so a pool buffer of 8
    // bytes at this point would mean that the line was made too early.
    firmware.after_call(sim::service::HashLogExtendEvent, [&] {
        line_allocated_at_measurement = false;
        for (const sim::pool_allocation &pool : firmware.allocated_pool())
            line_allocated_at_measurement |= pool.size == 8;
    });
    ASSERT_EQ(obtain(), EFI_SUCCESS);
    EXPECT_EQ(line, "nokaslr");
    ASSERT_EQ(firmware.measurement_calls().size(), 1u);
    const sim::measurement_call &call = firmware.measurement_calls()[0];
    EXPECT_EQ(call.data, reinterpret_cast<EFI_PHYSICAL_ADDRESS>(firmware.loaded_image().LoadOptions));
    // 10 units of 2 bytes and the odd byte make 21, whereas the line uses only the first 7 units.
    EXPECT_EQ(call.data_length, 21u);
    EXPECT_FALSE(line_allocated_at_measurement);
}

TEST_F(command_line_test, OptionsTakeEffect)
{
    firmware.set_load_options("nokaslr quiet");
    ASSERT_EQ(obtain(), EFI_SUCCESS);
    EXPECT_EQ(line, "nokaslr quiet");
    EXPECT_EQ(kaslr_disabled, 1);
    EXPECT_EQ(message_threshold, 3);
    EXPECT_EQ(firmware.calls(sim::service::AllocatePool), 2u) << "the line and the parse's copy";
}

TEST_F(command_line_test, NoLoadOptionsGiveAnEmptyLineAndTheBuiltInOptions)
{
    // A null pointer wins over a size, and a size of 0 over a pointer. Here &firmware is merely a
    // non-null address, which must not be read as options.
    struct {
        const char *name;
        void *options;
        uint32_t size;
    } const cases[] = {
        {"null_options", nullptr, 0},
        {"null_options_with_size", nullptr, 8},
        {"size_zero", &firmware, 0},
    };
    // With the protocol present, the lack of measurement calls shows that empty options are
    // skipped, not that nothing could measure them.
    firmware.install_measurement_protocol(sim::measurement_protocol::tpm);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The counter runs on through all rounds, so each round compares with its own start.
        const unsigned calls_before = firmware.calls(sim::service::AllocatePool);
        firmware.loaded_image().LoadOptions = c.options;
        firmware.loaded_image().LoadOptionsSize = c.size;
        char *result = nullptr;
        ASSERT_EQ(obtain_command_line(&firmware.loaded_image(), &result), EFI_SUCCESS);
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(result[0], '\0');
        ASSERT_EQ(firmware.allocated_pool().size(), 1u);
        EXPECT_EQ(firmware.allocated_pool()[0].size, 1u);
        // The line, the parse of the empty line, and the parse of the built-in one.
        EXPECT_EQ(firmware.calls(sim::service::AllocatePool) - calls_before, 3u);
        EXPECT_EQ(firmware.console_text(), "");
        EXPECT_TRUE(firmware.measurement_calls().empty()) << "nothing to measure";
        // Frees the line so that the next round again finds a single pool buffer.
        EXPECT_EQ(firmware.table()->BootServices->FreePool(result), EFI_SUCCESS);
    }
}

// ---- failures ---------------------------------------------------------------------------------

struct failure_case {
    const char *name;
    std::string load_options;
    // Counted from 1 in the order of the calls: the line, the copy for parsing it, then, when the
    // line is empty, the copy for the built-in one.
    unsigned failing_pool_call;
    // Differs from the status for a missing line, so the value returned tells whether the
    // firmware's status was passed on.
    EFI_STATUS injected;
    EFI_STATUS returned;
    std::string message;
};
void PrintTo(const failure_case &c, std::ostream *out) { *out << c.name; }

class command_line_failure : public command_line_test, public ::testing::WithParamInterface<failure_case> {};

TEST_P(command_line_failure, ReportsAndKeepsNothing)
{
    const failure_case &c = GetParam();
    firmware.set_load_options(c.load_options);
    firmware.fail(sim::service::AllocatePool, c.injected, c.failing_pool_call);
    EXPECT_EQ(obtain(), c.returned);
    EXPECT_THAT(firmware.console_text(), HasSubstr("ERROR: " + c.message + "\r\n"));
    // When call 2 or 3 fails the line has already been allocated, so an empty pool shows that it
    // was released on the way out.
    EXPECT_TRUE(firmware.allocated_pool().empty());
    EXPECT_EQ(firmware.bad_frees(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    cases, command_line_failure,
    ::testing::Values(
        // The firmware's status is not passed on: no line means EFI_OUT_OF_RESOURCES.
        failure_case{"line_not_allocated", "quiet", 1, EFI_NOT_FOUND, EFI_OUT_OF_RESOURCES,
                     "getting command line via LOADED_IMAGE_PROTOCOL"},
        failure_case{"load_options_not_parsed", "quiet", 2, EFI_NOT_FOUND, EFI_NOT_FOUND,
                     "Failed to parse EFI load options"},
        failure_case{"empty_line_not_parsed", "", 2, EFI_NOT_FOUND, EFI_NOT_FOUND,
                     "Failed to parse EFI load options"},
        failure_case{"built_in_line_not_parsed", "", 3, EFI_NOT_FOUND, EFI_NOT_FOUND,
                     "Failed to parse built-in command line"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
