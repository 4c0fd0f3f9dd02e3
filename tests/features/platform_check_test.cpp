// The platform check: which processor records keep the virtual map possible, and the warning.
#include "features/platform_check.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "options/switches.h"
#include "firmware/console.h"
#include "tests/features/smbios_string_area.h"
#include "tests/sim/sim_firmware.h"

namespace {

using bytes = std::vector<uint8_t>;
using table = std::vector<bytes>;  // SMBIOS structures in table order
using sim::sim_firmware;

constexpr const char *WARNING_TEXT = "EFI stub: WARNING: Working around broken SetVirtualAddressMap()\r\n";
constexpr uint8_t FULL_LENGTH = 0x2A;

// A processor record as current firmware writes it: Processor ID low word at 8 (the high word
// given separately), the version's string number at 16, then the string area.
bytes processor(uint32_t id_low, uint8_t version_number, const std::vector<std::string> &strings,
                uint32_t id_high = 0)
{
    bytes out(FULL_LENGTH, 0);
    out[0] = 4;
    out[1] = FULL_LENGTH;
    out[2] = 0x00;
    out[3] = 0x04;
    for (size_t i = 0; i < 4; i++) {
        out[8 + i] = static_cast<uint8_t>(id_low >> (8 * i));
        out[12 + i] = static_cast<uint8_t>(id_high >> (8 * i));
    }
    out[16] = version_number;
    append_string_area(out, strings);
    return out;
}

bytes with_version(const std::string &version) { return processor(0x410FD070, 1, {version}); }

// Shorter records whose string areas stand where the later fields would be: read past Length,
// they would pass a test.
bytes id_in_string_area()
{
    // Length 8: the string area's first bytes are 01 00 16 0A, a recognised identifier.
    return {4, 8, 0x00, 0x04, 0, 0, 0, 0, 0x01, 0, 0x16, 0x0A, 0, 0};
}

bytes version_field_in_string_area()
{
    // Length 16: the string area's first byte would name string 2, "eMAG".
    bytes out = {4, 16, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0, 'e', 'M', 'A', 'G', 0, 0};
    return out;
}

// The shortest records that hold each field.
bytes id_just_held()
{
    return {4, 16, 0x00, 0x04, 0, 0, 0, 0, 0x01, 0x00, 0x16, 0x0A, 0, 0, 0, 0, 0, 0};
}

bytes version_just_held()
{
    return {4, 17, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 'e', 'M', 'A', 'G', 0, 0};
}

struct platform_case {
    const char *name;
    std::optional<table> structures;  // none: no SMBIOS protocol
    bool recognised;
    uint8_t no_virtual_map_before = 0;  // as an "efi=novamap" would have left it
};
void PrintTo(const platform_case &c, std::ostream *out) { *out << c.name; }

class apply_virtual_map_quirk_test : public ::testing::TestWithParam<platform_case> {};

TEST_P(apply_virtual_map_quirk_test, DecidesTheVirtualMap)
{
    const platform_case &c = GetParam();
    sim_firmware firmware;
    if (c.structures)
        firmware.install_smbios(*c.structures);
    no_virtual_map = c.no_virtual_map_before;

    EXPECT_EQ(apply_virtual_map_quirk(), EFI_SUCCESS);

    // A recognised processor leaves the switch as it was; any other turns the map off.
    EXPECT_EQ(no_virtual_map, c.recognised ? c.no_virtual_map_before : 1);
    EXPECT_EQ(firmware.console_text(), c.recognised ? WARNING_TEXT : "");
}

const bytes BIOS_INFORMATION = {0, 4, 0x00, 0x00, 0, 0};

INSTANTIATE_TEST_SUITE_P(
    processors, apply_virtual_map_quirk_test,
    ::testing::Values(
        // by identifier: only the unmasked bits of the low word count
        platform_case{"id_0a160001", table{processor(0x0A160001, 0, {})}, true},
        platform_case{"id_0a160002", table{processor(0x0A160002, 0, {})}, true},
        platform_case{"id_0a16fff1", table{processor(0x0A16FFF1, 0, {})}, true},
        platform_case{"id_0a163452", table{processor(0x0A163452, 0, {})}, true},
        platform_case{"id_0a160003", table{processor(0x0A160003, 0, {})}, false},
        platform_case{"id_0a170001", table{processor(0x0A170001, 0, {})}, false},
        platform_case{"id_1a160001", table{processor(0x1A160001, 0, {})}, false},
        platform_case{"id_in_high_word_only", table{processor(0, 0, {}, 0x0A160001)}, false},
        platform_case{"id_first_version_unlooked", table{processor(0x0A160001, 1, {"Cortex-A57"})}, true},
        // by version text
        platform_case{"altra", table{with_version("Ampere(TM) Altra(TM) Processor")}, true},
        platform_case{"altra_and_more", table{with_version("Ampere(TM) Altra(TM) Processor Q80-30")}, true},
        platform_case{"altra_one_short", table{with_version("Ampere(TM) Altra(TM) Processo")}, false},
        platform_case{"altra_lower_case", table{with_version("Ampere(TM) Altra(tm) Processor")}, false},
        platform_case{"emag", table{with_version("eMAG")}, true},
        platform_case{"emag_and_more", table{with_version("eMAG 8180")}, true},
        platform_case{"emag_upper_case", table{with_version("EMAG")}, false},
        platform_case{"emag_shorter", table{with_version("eMA")}, false},
        platform_case{"version_second_string", table{processor(0, 2, {"CPU 1", "eMAG"})}, true},
        platform_case{"version_number_0", table{processor(0x410FD070, 0, {"eMAG"})}, false},
        platform_case{"version_number_past_the_strings", table{processor(0x410FD070, 3, {"eMAG"})}, false},
        // where the record is
        platform_case{"no_smbios_protocol", std::nullopt, false},
        platform_case{"no_processor_record", table{BIOS_INFORMATION}, false},
        platform_case{"after_other_structures", table{BIOS_INFORMATION, with_version("eMAG")}, true},
        // fields outside the record's Length are not read
        platform_case{"too_short_for_the_id", table{id_in_string_area()}, false},
        platform_case{"too_short_for_the_version", table{version_field_in_string_area()}, false},
        platform_case{"id_just_held", table{id_just_held()}, true},
        platform_case{"version_just_held", table{version_just_held()}, true},
        // an "efi=novamap" stays in force
        platform_case{"novamap_on_recognised", table{with_version("eMAG")}, true, 1},
        platform_case{"novamap_on_unrecognised", table{with_version("Cortex-A57")}, false, 1}),
    [](const ::testing::TestParamInfo<platform_case> &info) { return std::string(info.param.name); });

// The warning is at warning level: shown at the default threshold (above), hidden below it.
TEST(apply_virtual_map_quirk_messages, WarningLevel)
{
    sim_firmware firmware;
    firmware.install_smbios({with_version("eMAG")});
    message_threshold = 4;
    EXPECT_EQ(apply_virtual_map_quirk(), EFI_SUCCESS);
    EXPECT_EQ(firmware.console_text(), "");
}

}  // namespace
