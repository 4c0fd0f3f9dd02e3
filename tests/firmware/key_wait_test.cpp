// The key wait: a relative timer against ConIn's key event, the timer closed on every path.
#include "firmware/key_wait.h"

#include <gtest/gtest.h>

#include "tests/sim/sim_firmware.h"

namespace {

using sim::service;
using sim::sim_firmware;

// Runs wait_for_key_or_timeout with a queued key, with none and with single services failing, then
// checks the status, the key and the events left open. The timeout is given in microseconds and
// reaches the timer in 100 ns units, so it is multiplied by ten. A key is read only after the wait
// reports one.
TEST(WaitForKeyOrTimeout, WithoutConsoleInputCreatesNoEvent)
{
    sim_firmware fw;
    fw.remove_console_input();
    EFI_INPUT_KEY key{};
    EXPECT_EQ(wait_for_key_or_timeout(10'000'000, &key), EFI_UNSUPPORTED);
    EXPECT_EQ(fw.calls(service::CreateEvent), 0u);
}

TEST(WaitForKeyOrTimeout, AWaitingKeyComesFirst)
{
    sim_firmware fw;
    fw.queue_key(0x17, u'q');
    EFI_INPUT_KEY key{};
    ASSERT_EQ(wait_for_key_or_timeout(10'000'000, &key), EFI_SUCCESS);
    EXPECT_EQ(key.ScanCode, 0x17);
    EXPECT_EQ(key.UnicodeChar, u'q');
    // Ten seconds in 100 ns units, relative.
    ASSERT_EQ(fw.timer_settings().size(), 1u);
    EXPECT_EQ(fw.timer_settings()[0].type, TimerRelative);
    EXPECT_EQ(fw.timer_settings()[0].trigger_time, 100'000'000u);
    EXPECT_EQ(fw.open_events(), 0u);
}

TEST(WaitForKeyOrTimeout, TimesOutWithoutReadingAKey)
{
    sim_firmware fw;
    // Filled in advance to show that a timeout leaves the caller's key as it was.
    EFI_INPUT_KEY key{0x55, u'x'};
    EXPECT_EQ(wait_for_key_or_timeout(250, &key), EFI_TIMEOUT);
    EXPECT_EQ(fw.timer_settings().at(0).trigger_time, 2500u);
    EXPECT_EQ(fw.calls(service::ReadKeyStroke), 0u);
    EXPECT_EQ(key.UnicodeChar, u'x');
    EXPECT_EQ(fw.open_events(), 0u);
}

TEST(WaitForKeyOrTimeout, FirmwareFailuresComeBackAndTheTimerIsClosed)
{
    struct row {
        service failing;
        EFI_STATUS status;
        // 0 if CreateEvent fails, because there is no event to close; from SetTimer on, the event
        // exists and must be closed once.
        unsigned closes;
    } rows[] = {
        {service::CreateEvent, EFI_OUT_OF_RESOURCES, 0},
        {service::SetTimer, EFI_INVALID_PARAMETER, 1},
        {service::WaitForEvent, EFI_UNSUPPORTED, 1},
        {service::ReadKeyStroke, EFI_DEVICE_ERROR, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(sim::service_name(r.failing));
        sim_firmware fw;
        // With a key waiting, the wait succeeds and the ReadKeyStroke row gets as far as its
        // failing call.
        fw.queue_key(0, u'k');
        fw.fail(r.failing, r.status);
        EFI_INPUT_KEY key{};
        EXPECT_EQ(wait_for_key_or_timeout(1000, &key), r.status);
        EXPECT_EQ(fw.calls(service::CloseEvent), r.closes);
        EXPECT_EQ(fw.open_events(), 0u);
    }
}

TEST(WaitForKeyOrTimeout, CloseEventStatusIsNotLookedAt)
{
    sim_firmware fw;
    fw.queue_key(0, u'k');
    fw.fail(service::CloseEvent, EFI_DEVICE_ERROR);
    EFI_INPUT_KEY key{};
    EXPECT_EQ(wait_for_key_or_timeout(1000, &key), EFI_SUCCESS);
    EXPECT_EQ(key.UnicodeChar, u'k');
}

}  // namespace
