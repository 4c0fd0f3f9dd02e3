// Copy and fill: through CopyMem/SetMem until the exit begins, byte loops after (overlap-safe).
#include "firmware/memory.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "firmware/system_table.h"
#include "tests/sim/sim_firmware.h"

namespace {

using sim::service;
using sim::sim_firmware;

// Checks fw_memmove and fw_memset for the bytes stored, the returned destination and the number of
// CopyMem and SetMem calls. enter_mode puts a new sim_firmware into one of three states, and the
// row tables run in all of them. The services are used only while exit_boot_services_called is 0
// and BootServices is set; either change alone switches to the byte loops. Nothing here resets the
// flag, so the tests rely on a new sim_firmware starting with it at 0.
enum class mode { firmware, exit_begun, boot_services_gone };

void enter_mode(sim_firmware &fw, mode m)
{
    if (m == mode::exit_begun)
        exit_boot_services_called = 1;  // BootServices stays set, as after a refused exit
    if (m == mode::boot_services_gone)
        fw.table()->BootServices = nullptr;
}

// Overlapping and disjoint copies give what a copy through a separate buffer gives, in every mode.
TEST(FwMemmove, CopiesLikeAnIntermediateBuffer)
{
    struct row {
        const char *name;
        // Offsets into the 20-byte array. With destination 5, source 4 and count 4, a plain
        // forward loop would repeat byte 4 through bytes 5 to 8, so the copy has to run backwards.
        size_t destination, source, count;
    } rows[] = {
        {"destination one above the source", 5, 4, 4},
        {"destination one below the source", 3, 4, 4},
        {"destination equals source", 4, 4, 4},
        {"destination on the source's last byte", 7, 4, 4},
        {"disjoint", 12, 0, 6},
        {"destination at the source's end", 8, 4, 4},
        {"nothing to copy", 2, 6, 0},
    };
    for (mode m : {mode::firmware, mode::exit_begun, mode::boot_services_gone}) {
        for (const row &r : rows) {
            SCOPED_TRACE(std::string(r.name) + " in mode " + std::to_string(static_cast<int>(m)));
            sim_firmware fw;
            enter_mode(fw, m);
            std::array<uint8_t, 20> bytes, expected;
            // All bytes differ, so a misplaced one shows up.
            for (size_t i = 0; i < bytes.size(); i++)
                bytes[i] = static_cast<uint8_t>(0x10 + i);
            expected = bytes;
            std::vector<uint8_t> staged(expected.begin() + r.source, expected.begin() + r.source + r.count);
            std::copy(staged.begin(), staged.end(), expected.begin() + r.destination);

            EXPECT_EQ(fw_memmove(bytes.data() + r.destination, bytes.data() + r.source, r.count),
                      bytes.data() + r.destination);
            EXPECT_EQ(bytes, expected);
            // A count of 0 still goes to the firmware, as the last row shows.
            EXPECT_EQ(fw.calls(service::CopyMem), m == mode::firmware ? 1u : 0u);
        }
    }
}

TEST(FwMemset, StoresTheLowByteOfTheValue)
{
    struct row {
        int32_t value;
        size_t count;
        uint8_t stored;
    } rows[] = {{0x1FF, 5, 0xFF}, {0x41, 3, 0x41}, {-1, 2, 0xFF}, {0x100, 4, 0x00}, {0x7E, 0, 0}};
    for (mode m : {mode::firmware, mode::exit_begun, mode::boot_services_gone}) {
        for (const row &r : rows) {
            SCOPED_TRACE("value " + std::to_string(r.value) + " in mode " + std::to_string(static_cast<int>(m)));
            sim_firmware fw;
            enter_mode(fw, m);
            std::array<uint8_t, 8> bytes;
            bytes.fill(0xCC);
            // Starts at index 1 so that a byte on either side is watched: count 5 fills bytes 1 to
            // 5, while 0, 6 and 7 keep 0xCC.
            EXPECT_EQ(fw_memset(bytes.data() + 1, r.value, r.count), bytes.data() + 1);
            for (size_t i = 0; i < bytes.size(); i++)
                EXPECT_EQ(bytes[i], i >= 1 && i <= r.count ? r.stored : 0xCC) << "byte " << i;
            // Before the exit the firmware fills, a count of 0 included.
            EXPECT_EQ(fw.calls(service::SetMem), m == mode::firmware ? 1u : 0u);
        }
    }
}

// Once the exit has begun, the firmware is not asked again even though BootServices is still set.
TEST(FwMemmove, FirmwareCopiesStopAtTheFirstExitCall)
{
    sim_firmware fw;
    char a[4] = "abc", b[4] = {};
    fw_memmove(b, a, sizeof a);
    // Clears a[0], so a reads "abc" at the end only if the later copy back from b took place.
    fw_memset(a, 0, 1);
    exit_boot_services_called = 1;
    fw_memmove(a, b, sizeof a);
    fw_memset(b, 'z', 2);
    EXPECT_EQ(fw.calls(service::CopyMem), 1u);
    EXPECT_EQ(fw.calls(service::SetMem), 1u);
    EXPECT_STREQ(a, "abc");
    // Two z replace a and b; the c and the terminator remain from the first copy.
    EXPECT_EQ(std::memcmp(b, "zzc", 4), 0);
}

}  // namespace
