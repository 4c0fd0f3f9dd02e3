// The option parser: the tokeniser's cuts and quotes, the keyword and "efi" item rules with their
// overriding order, "--", the graphics request hand-over, and the working copy.
#include "options/option_parser.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "features/efifb_request.h"
#include "firmware/console.h"
#include "options/switches.h"
#include "tests/sim/sim_firmware.h"

namespace {

// ---- the tokeniser ----------------------------------------------------------------------------

struct token {
    std::string keyword;
    // No value and an empty value are different results: "a" has none, "a=" has "". The comparison
    // keeps them apart, and the "--" rule depends on it, as "--=" does not end the parse.
    std::optional<std::string> value;
    bool operator==(const token &other) const = default;
};
void PrintTo(const token &t, std::ostream *out)
{
    *out << "'" << t.keyword << "'" << (t.value ? " = '" + *t.value + "'" : " (no value)");
}

// Cuts the whole text (which starts at a token) as the parser does.
std::vector<token> tokens_of(const std::string &text)
{
    // The tokeniser ends its strings inside the text it is given, so it gets a private, writable
    // copy closed by a NUL.
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    std::vector<token> tokens;
    char *cursor = buffer.data();
    // Each call also skips the white space after its token, so the cursor stands on the next token
    // or on the NUL: "a=1 \t" gives one token and no empty one behind it.
    while (*cursor != '\0') {
        char *keyword = nullptr;
        // An option without a value has to store null here. Were the pointer left alone, it would
        // be taken for a value below and address 1 would be read.
        char *value = reinterpret_cast<char *>(1);  // must be overwritten
        char *next = split_next_option(cursor, &keyword, &value);
        EXPECT_GE(next, cursor);
        EXPECT_LE(next, buffer.data() + text.size());
        tokens.push_back({keyword, value ? std::optional<std::string>(value) : std::nullopt});
        cursor = next;
    }
    return tokens;
}

const std::nullopt_t none = std::nullopt;

struct split_case {
    const char *name;
    std::string text;
    std::vector<token> tokens;
};
void PrintTo(const split_case &c, std::ostream *out) { *out << c.name; }

class split_next_option_test : public ::testing::TestWithParam<split_case> {};

TEST_P(split_next_option_test, CutsTheTokens)
{
    EXPECT_EQ(tokens_of(GetParam().text), GetParam().tokens);
}

// Quotes switch the quoted state on and off, and only outer ones are removed. In "key="a b" the
// second quote switches it off, so the space after a ends the token and b" becomes a keyword of
// its own. In "k="v"" the value starts as "v"", loses its first and last quote, and stays v". The
// search for '=' passes over the first character: ==x splits at the second one, =x not at all.
INSTANTIATE_TEST_SUITE_P(
    cases, split_next_option_test,
    ::testing::Values(
        split_case{"bare_keywords_and_all_white_space", "a\tb\nc\vd\fe\rf  g",
                   {{"a", none}, {"b", none}, {"c", none}, {"d", none}, {"e", none}, {"f", none}, {"g", none}}},
        split_case{"trailing_white_space_is_skipped", "a=1 \t", {{"a", "1"}}},
        split_case{"empty_value_at_end", "a=", {{"a", ""}}},
        split_case{"empty_value_then_token", "a= b", {{"a", ""}, {"b", none}}},
        split_case{"split_at_first_equals", "k=v=w", {{"k", "v=w"}}},
        split_case{"leading_equals_is_part_of_keyword", "=x", {{"=x", none}}},
        split_case{"later_equals_splits_after_leading_one", "==x", {{"=", "x"}}},
        split_case{"quoted_value", "key=\"a b\"", {{"key", "a b"}}},
        split_case{"quoted_token", "\"key=a b\"", {{"key", "a b"}}},
        split_case{"quoted_equals_still_splits", "\"k=\"", {{"k", ""}}},
        split_case{"value_quote_leaves_quoted_state", "\"key=\"a b\"", {{"key", "a"}, {"b\"", none}}},
        split_case{"only_last_quote_goes", "\"k=\"v\"\"", {{"k", "v\""}}},
        split_case{"inner_quotes_stay", "a\"b c\"d", {{"a\"b c\"d", none}}},
        split_case{"two_quotes_give_empty_keyword", "\"\" x", {{"", none}, {"x", none}}},
        split_case{"lone_quote_at_end", "\"", {{"", none}}},
        split_case{"unclosed_quote_runs_to_end", "a=\"b c d", {{"a", "b c d"}}},
        split_case{"quoted_dashes", "\"--\" x", {{"--", none}, {"x", none}}},
        split_case{"high_bytes_never_separate", "x\xC3\xA0nokaslr \xC2\xA0y", {{"x\xC3\xA0nokaslr", none}, {"\xC2\xA0y", none}}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- list items -------------------------------------------------------------------------------

TEST(list_has_item, FindsWholeEntriesOnly)
{
    // An entry matches only as a whole between commas, with case and blanks counting. In the last
    // row the item is the tail of a longer entry; a plain substring search would find it and let
    // the "no_" form switch the option on.
    struct {
        const char *list;
        const char *item;
        bool found;
    } const cases[] = {
        {"debug", "debug", true},
        {"a,debug", "debug", true},
        {"debug,a", "debug", true},
        {"a,,debug,", "debug", true},
        {"", "debug", false},
        {"debugx", "debug", false},
        {"xdebug", "debug", false},
        {"debu", "debug", false},
        {" debug", "debug", false},
        {"DEBUG", "debug", false},
        {"no_disable_early_pci_dma", "disable_early_pci_dma", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(list_has_item(c.list, c.item), c.found) << "'" << c.list << "' / '" << c.item << "'";
}

// ---- options applied --------------------------------------------------------------------------

struct settings {
    // These defaults are the state each case starts from, so they must equal what the product's
    // variables hold in a fresh simulation.
    uint8_t kaslr_disabled = 0;
    uint8_t no_initrd = 0;
    uint8_t no_virtual_map = 0;
    uint8_t no_soft_reserve = 0;
    uint8_t stop_pci_dma_at_exit = 0;
    int32_t threshold = 5;
    bool operator==(const settings &other) const = default;
};
// The unary plus turns each uint8_t into an int; without it the stream would print a character,
// and a 0 would not be readable in a failure message.
void PrintTo(const settings &s, std::ostream *out)
{
    *out << "{kaslr_disabled " << +s.kaslr_disabled << ", no_initrd " << +s.no_initrd << ", no_virtual_map "
         << +s.no_virtual_map << ", no_soft_reserve " << +s.no_soft_reserve << ", stop_pci_dma_at_exit "
         << +s.stop_pci_dma_at_exit << ", threshold " << s.threshold << "}";
}

settings current_settings()
{
    // Values are matched to fields by position. All but the last are uint8_t, so two in the wrong
    // order would still compile and only mix up the results.
    return {kaslr_disabled, no_initrd, no_virtual_map, no_soft_reserve, stop_pci_dma_at_exit, message_threshold};
}

// Starts from the defaults and applies one change, so a case names only what differs. A function
// pointer is enough because the lambdas capture nothing.
settings with(void (*change)(settings &))
{
    settings s;
    change(s);
    return s;
}

const settings unchanged;
const settings nokaslr_set = with([](settings &s) { s.kaslr_disabled = 1; });

struct option_case {
    const char *name;
    std::string line;
    settings expected;
};
void PrintTo(const option_case &c, std::ostream *out) { *out << c.name; }

class apply_options : public ::testing::TestWithParam<option_case> {
protected:
    // Supplies the pool for the parser's working copy and is new for each case, so no switch
    // carries over from the case before.
    sim::sim_firmware firmware;
};

TEST_P(apply_options, SetsTheSwitchesInOrder)
{
    const option_case &c = GetParam();
    const std::string before = c.line;
    EXPECT_EQ(apply_command_line_options(c.line.c_str()), EFI_SUCCESS);
    EXPECT_EQ(current_settings(), c.expected);
    EXPECT_EQ(c.line, before) << "the caller's line is left untouched";
    EXPECT_TRUE(firmware.allocated_pool().empty());
    EXPECT_EQ(firmware.console_text(), "") << "nothing is ever reported";
}

// Plain keywords count by name alone, so "nokaslr=0" still sets kaslr_disabled. "--" ends the
// parse only without a value: "--=" has an empty one and the parse goes on. Quotes around it make
// no difference, as they are removed before the comparison.
INSTANTIATE_TEST_SUITE_P(
    keywords, apply_options,
    ::testing::Values(
        option_case{"empty", "", unchanged},
        option_case{"white_space_only", " \t\r\n ", unchanged},
        option_case{"nokaslr", "nokaslr", nokaslr_set},
        option_case{"quiet", "quiet", with([](settings &s) { s.threshold = 3; })},
        option_case{"noinitrd", "noinitrd", with([](settings &s) { s.no_initrd = 1; })},
        option_case{"values_of_plain_keywords_are_ignored", "nokaslr=0 quiet=no noinitrd=1",
                    with([](settings &s) { s.kaslr_disabled = 1, s.threshold = 3, s.no_initrd = 1; })},
        option_case{"keywords_are_case_sensitive_and_whole", "NOKASLR nokaslr, nokaslrx Quiet", unchanged},
        option_case{"unknown_and_accepted_ones_do_nothing", "mem_encrypt=on mem_encrypt foo=bar root=/dev/x", unchanged},
        option_case{"leading_white_space", "  \tnokaslr", nokaslr_set},
        option_case{"quoted_keyword", "\"nokaslr\"", nokaslr_set},
        option_case{"high_bytes_join_tokens", "x\xC3\xA0nokaslr", unchanged},
        // "--" ends the parse; with a value it is only an unknown option.
        option_case{"dashes_end_the_parse", "-- nokaslr", unchanged},
        option_case{"options_before_dashes_count", "quiet -- nokaslr", with([](settings &s) { s.threshold = 3; })},
        option_case{"dashes_with_value", "--=1 nokaslr", nokaslr_set},
        option_case{"dashes_with_empty_value", "--= nokaslr", nokaslr_set},
        option_case{"quoted_dashes_end_the_parse", "\"--\" nokaslr", unchanged},
        option_case{"three_dashes_are_unknown", "--- nokaslr", nokaslr_set}),
    [](const auto &info) { return std::string(info.param.name); });

// Soft reservation is stored afresh by a later list: "efi=nosoftreserve efi=" sets the switch to
// 1, then to 0. For PCI DMA the "no_" item wins within one list whatever the order, but between
// two options the later one decides, and a list with neither item changes nothing. An unquoted
// space ends the token, so "efi=debug, novamap" leaves novamap as an unknown keyword; inside
// quotes the item is " novamap" with its blank and matches nothing.
INSTANTIATE_TEST_SUITE_P(
    efi_items, apply_options,
    ::testing::Values(
        option_case{"efi_without_value", "efi", unchanged},
        option_case{"empty_list", "efi=", unchanged},
        option_case{"empty_list_clears_nosoftreserve", "efi=nosoftreserve efi=", unchanged},
        option_case{"novamap", "efi=novamap", with([](settings &s) { s.no_virtual_map = 1; })},
        option_case{"nosoftreserve", "efi=nosoftreserve", with([](settings &s) { s.no_soft_reserve = 1; })},
        option_case{"disable_early_pci_dma", "efi=disable_early_pci_dma",
                    with([](settings &s) { s.stop_pci_dma_at_exit = 1; })},
        option_case{"debug", "efi=debug", with([](settings &s) { s.threshold = 10; })},
        option_case{"nochunk_is_accepted", "efi=nochunk,novamap", with([](settings &s) { s.no_virtual_map = 1; })},
        option_case{"all_items_in_one_list", "efi=debug,nosoftreserve,novamap,disable_early_pci_dma", with([](settings &s) {
                        s.no_virtual_map = 1, s.no_soft_reserve = 1, s.stop_pci_dma_at_exit = 1, s.threshold = 10;
                    })},
        option_case{"partial_item_is_unknown", "efi=nosoftreserve efi=debugx", unchanged},
        option_case{"space_after_comma_ends_the_token", "efi=debug, novamap", with([](settings &s) { s.threshold = 10; })},
        option_case{"quoted_list_with_space", "efi=\"debug, novamap\"", with([](settings &s) { s.threshold = 10; })},
        // A later "efi" option decides soft reservation anew, but leaves the other switches.
        option_case{"nosoftreserve_then_debug", "efi=nosoftreserve efi=debug", with([](settings &s) { s.threshold = 10; })},
        option_case{"novamap_is_never_cleared", "efi=novamap efi=debug",
                    with([](settings &s) { s.no_virtual_map = 1, s.threshold = 10; })},
        option_case{"pci_dma_stays_set", "efi=disable_early_pci_dma efi=debug",
                    with([](settings &s) { s.stop_pci_dma_at_exit = 1, s.threshold = 10; })},
        option_case{"pci_dma_both_in_list", "efi=disable_early_pci_dma,no_disable_early_pci_dma", unchanged},
        option_case{"pci_dma_both_in_list_reversed", "efi=no_disable_early_pci_dma,disable_early_pci_dma", unchanged},
        option_case{"pci_dma_cleared_later", "efi=disable_early_pci_dma efi=no_disable_early_pci_dma", unchanged},
        option_case{"pci_dma_set_later", "efi=no_disable_early_pci_dma efi=disable_early_pci_dma",
                    with([](settings &s) { s.stop_pci_dma_at_exit = 1; })},
        option_case{"quiet_then_debug", "quiet efi=debug", with([](settings &s) { s.threshold = 10; })},
        option_case{"debug_then_quiet", "efi=debug quiet", with([](settings &s) { s.threshold = 3; })}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- the graphics request ---------------------------------------------------------------------

TEST(apply_options_video, HandsTheEfifbTextOver)
{
    // A text that gives no request leaves the earlier one in place, as "junk" does after "list",
    // while "mode=3" replaces it. Kinds are compared only, not the details of a request.
    struct {
        const char *line;
        uint32_t kind;
    } const cases[] = {
        {"video=efifb:list", EFIFB_LIST},
        {"video=efifb:auto video=efifb:", EFIFB_AUTO},  // an empty text keeps the earlier request
        {"video=efifb:list video=efifb:mode=3", EFIFB_MODE},
        {"video=efifb:list video=efifb:junk", EFIFB_LIST},
        {"video=\"efifb:1024x768 ,list\"", EFIFB_LIST},
        {"video=efifb:", EFIFB_NONE},
        {"video=efifbx", EFIFB_NONE},
        {"video=text", EFIFB_NONE},
        {"video", EFIFB_NONE},
        {"video=EFIFB:list", EFIFB_NONE},
        {"-- video=efifb:list", EFIFB_NONE},
    };
    for (const auto &c : cases) {
        // New for each row, so that a request left by the row before cannot satisfy or spoil this
        // one.
        sim::sim_firmware firmware;
        EXPECT_EQ(apply_command_line_options(c.line), EFI_SUCCESS);
        EXPECT_EQ(efifb_request.kind, c.kind) << c.line;
    }
}

// ---- the working copy -------------------------------------------------------------------------

class working_copy : public ::testing::Test {
protected:
    sim::sim_firmware firmware;
};

TEST_F(working_copy, IsOnePoolBufferFreedBeforeReturning)
{
    // The size is the text plus a NUL, with the text cut at 2047 bytes: 13 + 1 = 14, and 5000
    // bytes give 2047 + 1 = 2048.
    struct {
        std::string line;
        uint64_t size;
    } const cases[] = {
        {"", 1},
        {"nokaslr quiet", 14},
        {std::string(5000, 'x'), 2048},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        std::vector<sim::pool_allocation> held;
        // The buffer is freed before the function returns, so its size and type can only be seen
        // from a hook that copies the list right after the allocation.
        firmware.after_call(sim::service::AllocatePool, [&] { held = firmware.allocated_pool(); });
        const unsigned before = firmware.calls(sim::service::AllocatePool);
        EXPECT_EQ(apply_command_line_options(c.line.c_str()), EFI_SUCCESS);
        EXPECT_EQ(firmware.calls(sim::service::AllocatePool) - before, 1u);
        ASSERT_EQ(held.size(), 1u);
        EXPECT_EQ(held[0].size, c.size);
        EXPECT_EQ(held[0].type, EfiLoaderData);
        EXPECT_TRUE(firmware.allocated_pool().empty());
        EXPECT_EQ(firmware.bad_frees(), 0u);
    }
}

TEST_F(working_copy, NullLineAllocatesNothing)
{
    // Null is accepted as no options at all, unlike "", which still costs an allocation of 1 byte.
    EXPECT_EQ(apply_command_line_options(nullptr), EFI_SUCCESS);
    EXPECT_EQ(firmware.calls(sim::service::AllocatePool), 0u);
}

TEST_F(working_copy, AllocationFailureParsesNothing)
{
    firmware.fail(sim::service::AllocatePool, EFI_OUT_OF_RESOURCES);
    // Holds options for several switches and for the graphics request, so a parse that went ahead
    // in spite of the failure would show in the checks below.
    EXPECT_EQ(apply_command_line_options("nokaslr quiet efi=novamap video=efifb:list"), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(current_settings(), unchanged);
    EXPECT_EQ(efifb_request.kind, EFIFB_NONE);
    EXPECT_TRUE(firmware.allocated_pool().empty());
}

TEST_F(working_copy, OnlyTheFirst2047BytesAreParsed)
{
    // 2039 bytes, a space and the 7 of "nokaslr" make 2047. One byte more and the last is lost:
    // "nokaslrx" becomes "nokaslr" and takes effect, while a second space or the longer "noinitrd"
    // pushes out a letter that is needed.
    const std::string padding(2039, 'x');
    struct {
        std::string line;
        settings expected;
    } const cases[] = {
        // The keyword ends exactly at byte 2047.
        {padding + " nokaslr", nokaslr_set},
        // The token that straddles the limit is cut there, here into a keyword.
        {padding + " nokaslrx", nokaslr_set},
        // Cut into "nokasl" and "noinitr": no keywords any more, and nothing behind counts.
        {padding + "  nokaslr", unchanged},
        {padding + " noinitrd quiet", unchanged},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line.size());
        // The fixture's firmware lives through all rows, so the switches are reset by hand.
        // Otherwise kaslr_disabled would still be 1 from the second row when the third expects no
        // change.
        reset_product_globals();
        EXPECT_EQ(apply_command_line_options(c.line.c_str()), EFI_SUCCESS);
        EXPECT_EQ(current_settings(), c.expected);
    }
}

}  // namespace
