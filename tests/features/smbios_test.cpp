// SMBIOS lookups: the one GetNext call that finds a record, and the walk over its string area.
#include "features/smbios.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/features/smbios_string_area.h"
#include "tests/sim/sim_firmware.h"

namespace {

using bytes = std::vector<uint8_t>;
using sim::service;
using sim::sim_firmware;

// A structure of a 5-byte formatted area whose last byte is a string-number field, then its
// string area.
bytes structure(uint8_t type, uint16_t handle, uint8_t string_number, const std::vector<std::string> &strings)
{
    // The handle goes in low byte first, so 0x0401 becomes 01 04. The length byte stays 5 whatever
    // strings follow, because it counts the formatted area alone; the string area therefore starts
    // at out[5].
    bytes out = {type, 5, static_cast<uint8_t>(handle), static_cast<uint8_t>(handle >> 8), string_number};
    append_string_area(out, strings);
    return out;
}

// Two structures of type 4 are installed, so handle 0x0400 shows that the first one wins, and the
// single recorded lookup shows that the type 0 structure before it was not visited on the way.
TEST(find_smbios_record, AsksForTheFirstStructureOfTheTypeOnce)
{
    sim_firmware firmware;
    firmware.install_smbios({structure(0, 0x0000, 0, {}), structure(4, 0x0400, 1, {"first"}),
                             structure(4, 0x0401, 1, {"second"})});

    const EFI_SMBIOS_TABLE_HEADER *record = find_smbios_record(4);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->Handle, 0x0400);
    ASSERT_EQ(firmware.smbios_lookups().size(), 1u);
    const sim::smbios_lookup &call = firmware.smbios_lookups()[0];
    // This reserved handle is how the SMBIOS protocol is asked to start at the first structure.
    EXPECT_EQ(call.handle, SMBIOS_HANDLE_PI_RESERVED);
    EXPECT_EQ(call.type, std::optional<EFI_SMBIOS_TYPE>(4));
    EXPECT_FALSE(call.producer_asked);
}

TEST(find_smbios_record, NoRecordWithoutProtocolOrStructureOrWhenGetNextFails)
{
    {
        sim_firmware firmware;
        EXPECT_EQ(find_smbios_record(4), nullptr);
        // Without the protocol the answer must come before GetNext is tried at all.
        EXPECT_EQ(firmware.calls(service::SmbiosGetNext), 0u);
    }
    {
        sim_firmware firmware;
        firmware.install_smbios({structure(0, 0x0000, 0, {}), structure(1, 0x0100, 0, {})});
        EXPECT_EQ(find_smbios_record(4), nullptr);
    }
    {
        sim_firmware firmware;
        // A matching structure is present, so NULL can only come from the injected error.
        firmware.install_smbios({structure(4, 0x0400, 0, {})});
        firmware.fail(service::SmbiosGetNext, EFI_DEVICE_ERROR);
        EXPECT_EQ(find_smbios_record(4), nullptr);
    }
}

struct string_case {
    uint8_t number;
    std::optional<std::string> expected;  // none: NULL
};

TEST(find_smbios_string, WalksTheStringArea)
{
    // The area is 'A', NUL, 'B', NUL, NUL. Number 3 lands on the closing NUL and gives an empty
    // string, while 4 and 200 lie past it; number 0 means the field names no string.
    const string_case cases[] = {
        {0, std::nullopt}, {1, "A"}, {2, "B"}, {3, ""}, {4, std::nullopt}, {200, std::nullopt},
    };
    for (const string_case &c : cases) {
        // The unary plus promotes the uint8_t to int, so the trace shows 200 and not a character.
        SCOPED_TRACE(testing::Message() << "string number " << +c.number);
        bytes record = structure(4, 0x0400, c.number, {"A", "B"});
        auto *header = reinterpret_cast<const EFI_SMBIOS_TABLE_HEADER *>(record.data());
        const char *found = find_smbios_string(header, &record[4]);
        if (c.expected) {
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(std::string(found), *c.expected);
            EXPECT_GE(found, reinterpret_cast<const char *>(&record[5]));
        } else {
            EXPECT_EQ(found, nullptr);
        }
    }
}

TEST(find_smbios_string, NoStringForNoRecordOrAFieldPastTheFormattedArea)
{
    // The escape ends at 'x', which is no hex digit, so the area holds 01, 'x', NUL, NUL.
    bytes record = structure(4, 0x0400, 1, {"\x01x"});
    auto *header = reinterpret_cast<const EFI_SMBIOS_TABLE_HEADER *>(record.data());
    EXPECT_EQ(find_smbios_string(nullptr, &record[4]), nullptr);
    // The string area's first byte would read as string number 1, but it is no field.
    EXPECT_EQ(find_smbios_string(header, &record[5]), nullptr);
}

}  // namespace
