// Secure Boot state: the three variables, what each outcome decides, and which reads it takes.
#include "features/secure_boot.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "firmware/console.h"
#include "tests/sim/sim_firmware.h"
#include "uefi/variables.h"

namespace {

using bytes = std::vector<uint8_t>;
using sim::service;
using sim::sim_firmware;

// The two sets differ in the non-volatile bit alone. It decides whether a MokSBStateRT of 1
// counts: the volatile one disables Secure Boot, the non-volatile one is ignored.
constexpr uint32_t VOLATILE = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t NON_VOLATILE = EFI_VARIABLE_NON_VOLATILE | VOLATILE;

constexpr const char *ERROR_TEXT = "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n";
constexpr const char *ENABLED_TEXT = "EFI stub: UEFI Secure Boot is enabled.\r\n";

// The inner braces list the bytes themselves, so {{1}} is one byte of value 1 and {{1, 0}} is two
// bytes. The attributes may be left out except where volatility is being tested.
struct stored {
    bytes data;
    uint32_t attributes = NON_VOLATILE;
};

// An empty optional among the three variables means that it does not exist, which is not the same
// as one that cannot be read: a missing SecureBoot means disabled, an unreadable one undetermined.
struct secure_boot_case {
    const char *name;
    std::optional<stored> secure_boot;
    std::optional<stored> setup_mode;
    std::optional<stored> mok_state;
    std::optional<EFI_STATUS> secure_boot_failure;  // the "SecureBoot" read answers this
    secure_boot_state expected;
    const char *message;  // the whole console output
    std::vector<std::u16string> reads;  // the variables read, in order
};
void PrintTo(const secure_boot_case &c, std::ostream *out) { *out << c.name; }

// These lists show how far a decision gets. A missing or unreadable SecureBoot ends it after one
// read. SetupMode is read even when SecureBoot is 0, and MokSBStateRT only when the first two
// leave the state enabled.
const std::vector<std::u16string> ONLY_SECURE_BOOT = {u"SecureBoot"};
const std::vector<std::u16string> TWO_READS = {u"SecureBoot", u"SetupMode"};
const std::vector<std::u16string> ALL_READS = {u"SecureBoot", u"SetupMode", u"MokSBStateRT"};

class query_secure_boot : public ::testing::TestWithParam<secure_boot_case> {};

// Stores the row's variables, asks for the state once, and then checks the answer, the messages
// and the exact sequence of reads.
TEST_P(query_secure_boot, ClassifiesTheVariables)
{
    const secure_boot_case &c = GetParam();
    sim_firmware firmware;
    // Without this the note about an enabled state would be held back and those rows would see an
    // empty console.
    message_threshold = 7;  // information shows
    if (c.secure_boot)
        firmware.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, c.secure_boot->attributes, c.secure_boot->data);
    if (c.setup_mode)
        firmware.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, c.setup_mode->attributes, c.setup_mode->data);
    if (c.mok_state)
        firmware.set_variable(u"MokSBStateRT", MOK_VARIABLE_VENDOR_GUID, c.mok_state->attributes, c.mok_state->data);
    // With no count given, the next GetVariable call fails, and that is the read of SecureBoot. A
    // stored value of 1 does not help then.
    if (c.secure_boot_failure)
        firmware.fail(service::GetVariable, *c.secure_boot_failure);

    EXPECT_EQ(query_secure_boot_state(), c.expected);
    EXPECT_EQ(firmware.console_text(), c.message);

    std::vector<std::u16string> names;
    for (const sim::variable_read &read : firmware.variable_reads()) {
        names.push_back(read.name);
        // One byte of room is what turns a two-byte variable into a failed read. For SecureBoot
        // that gives undetermined; for SetupMode and MokSBStateRT it is treated as if the variable
        // were missing.
        EXPECT_EQ(read.data_size, 1u) << "every variable is read into one byte";
        // Attributes are asked for only where they matter, which is the volatility of
        // MokSBStateRT.
        EXPECT_EQ(read.attributes_asked, read.name == u"MokSBStateRT");
        EXPECT_TRUE(guid_equal(read.vendor, read.name == u"MokSBStateRT" ? MOK_VARIABLE_VENDOR_GUID : EFI_GLOBAL_VARIABLE));
    }
    // Compares order and number, so an additional or repeated read fails the test as well.
    EXPECT_EQ(names, c.reads);
}

const stored ON{{1}};
const stored OFF{{0}};
const stored SETUP{{1}};
const stored USER{{0}};
const stored MOK_VOLATILE_1{{1}, VOLATILE};

// The rows follow the order of the reads. For SecureBoot any value but 0 is on, so 2 enables;
// SetupMode has to be exactly 1 to disable, so 2 does not. With SecureBoot 1 and SetupMode 0, the
// state turns to disabled only through a volatile MokSBStateRT of 1.
INSTANTIATE_TEST_SUITE_P(
    decisions, query_secure_boot,
    ::testing::Values(
        secure_boot_case{"no_secure_boot_variable", {}, SETUP, MOK_VOLATILE_1, {}, secure_boot_disabled, "",
                         ONLY_SECURE_BOOT},
        secure_boot_case{"secure_boot_of_two_bytes", stored{{1, 0}}, USER, {}, {}, secure_boot_undetermined,
                         ERROR_TEXT, ONLY_SECURE_BOOT},
        secure_boot_case{"secure_boot_read_fails", ON, USER, {}, EFI_DEVICE_ERROR, secure_boot_undetermined,
                         ERROR_TEXT, ONLY_SECURE_BOOT},
        // A warning status is no success either.
        secure_boot_case{"secure_boot_read_warns", ON, USER, {}, EFI_STATUS{1}, secure_boot_undetermined,
                         ERROR_TEXT, ONLY_SECURE_BOOT},
        secure_boot_case{"secure_boot_off", OFF, USER, {}, {}, secure_boot_disabled, "", TWO_READS},
        secure_boot_case{"secure_boot_off_in_setup_mode", OFF, SETUP, {}, {}, secure_boot_disabled, "", TWO_READS},
        secure_boot_case{"setup_mode", ON, SETUP, {}, {}, secure_boot_disabled, "", TWO_READS},
        secure_boot_case{"secure_boot_2_counts_as_on", stored{{2}}, USER, {}, {}, secure_boot_enabled, ENABLED_TEXT,
                         ALL_READS},
        secure_boot_case{"setup_mode_2_is_not_setup_mode", ON, stored{{2}}, {}, {}, secure_boot_enabled,
                         ENABLED_TEXT, ALL_READS},
        secure_boot_case{"no_setup_mode_variable", ON, {}, {}, {}, secure_boot_enabled, ENABLED_TEXT, ALL_READS},
        secure_boot_case{"setup_mode_of_two_bytes_is_unreadable", ON, stored{{1, 1}}, {}, {}, secure_boot_enabled,
                         ENABLED_TEXT, ALL_READS},
        secure_boot_case{"no_mok_state", ON, USER, {}, {}, secure_boot_enabled, ENABLED_TEXT, ALL_READS},
        secure_boot_case{"volatile_mok_state_1", ON, USER, MOK_VOLATILE_1, {}, secure_boot_disabled, "", ALL_READS},
        secure_boot_case{"non_volatile_mok_state_1", ON, USER, stored{{1}, NON_VOLATILE}, {}, secure_boot_enabled,
                         ENABLED_TEXT, ALL_READS},
        secure_boot_case{"volatile_mok_state_0", ON, USER, stored{{0}, VOLATILE}, {}, secure_boot_enabled,
                         ENABLED_TEXT, ALL_READS},
        secure_boot_case{"volatile_mok_state_of_two_bytes", ON, USER, stored{{1, 0}, VOLATILE}, {},
                         secure_boot_enabled, ENABLED_TEXT, ALL_READS}),
    [](const ::testing::TestParamInfo<secure_boot_case> &info) { return std::string(info.param.name); });

// The note about an enabled state is information: without "efi=debug" it does not show, while
// the error about an unreadable state does.
TEST(query_secure_boot_messages, EnabledNoteNeedsDebugLevel)
{
    sim_firmware firmware;
    // SecureBoot alone is enough for the enabled state, as neither a missing SetupMode nor a
    // missing MokSBStateRT speaks against it.
    firmware.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, NON_VOLATILE, {1});
    EXPECT_EQ(query_secure_boot_state(), secure_boot_enabled);
    // No threshold is set in this test, so the default one hides the note.
    EXPECT_EQ(firmware.console_text(), "");

    // The failure applies to the next read, although the first query has already made three.
    firmware.fail(service::GetVariable, EFI_DEVICE_ERROR);
    EXPECT_EQ(query_secure_boot_state(), secure_boot_undetermined);
    // The console is not cleared between the two queries, so the error being the whole text also
    // shows that the first one printed nothing.
    EXPECT_EQ(firmware.console_text(), ERROR_TEXT);
}

}  // namespace
