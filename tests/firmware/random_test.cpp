// Random bytes from the firmware's generator, statuses passed through unchanged.
#include "firmware/random.h"

#include <gtest/gtest.h>

#include "tests/sim/sim_firmware.h"

namespace {

using sim::service;
using sim::sim_firmware;

// Checks that random bytes come from the simulated generator, exactly as many as asked for, and
// that a failing step's status reaches the caller. The simulator supplies queued bytes and
// injected failures and records each generator call; the sixth buffer byte, 0x77, lies behind the
// requested five and must survive.
TEST(EfiGetRandomBytes, FillsTheBufferFromTheDefaultAlgorithm)
{
    sim_firmware fw;
    fw.install_rng();
    fw.queue_random_bytes({0xde, 0xad, 0xbe, 0xef, 0x01});
    uint8_t buffer[6] = {0, 0, 0, 0, 0, 0x77};
    ASSERT_EQ(efi_get_random_bytes(5, buffer), EFI_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 6), (std::vector<uint8_t>{0xde, 0xad, 0xbe, 0xef, 0x01, 0x77}));
    ASSERT_EQ(fw.rng_calls().size(), 1u);
    EXPECT_TRUE(fw.rng_calls()[0].default_algorithm);
    EXPECT_EQ(fw.rng_calls()[0].length, 5u);
}

TEST(EfiGetRandomBytes, PassesFailuresThrough)
{
    struct row {
        const char *name;
        bool rng_present;
        // The value count_ stands for no injected failure, so the first row relies on the
        // generator being absent.
        service failing;
        EFI_STATUS injected;
        EFI_STATUS expected;
        // Tells the failing step apart: 0 when the lookup already failed, 1 when the generator
        // itself was reached.
        unsigned rng_calls;
    } rows[] = {
        {"no generator: LocateProtocol's answer", false, service::count_, 0, EFI_NOT_FOUND, 0},
        {"LocateProtocol failing otherwise", true, service::LocateProtocol, EFI_INVALID_PARAMETER,
         EFI_INVALID_PARAMETER, 0},
        {"GetRNG failing", true, service::GetRNG, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, 1},
        {"GetRNG with a warning counts as failed", true, service::GetRNG, 1, 1, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        sim_firmware fw;
        if (r.rng_present)
            fw.install_rng();
        if (r.failing != service::count_)
            fw.fail(r.failing, r.injected);
        uint8_t buffer[4] = {};
        efi_status status = efi_get_random_bytes(sizeof buffer, buffer);
        EXPECT_EQ(status, r.expected);
        // Status 1 is a warning without the error bit, yet it must count as failed here because
        // the buffer may not be filled.
        EXPECT_TRUE(status.failed());
        EXPECT_EQ(fw.calls(service::GetRNG), r.rng_calls);
    }
}

}  // namespace
