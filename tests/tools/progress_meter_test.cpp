/*
 * Drives a progress_meter with a hand-moved clock and compares its exact output, with and without
 * a terminal.
 */
#include "tools/progress_meter.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using mkimage::progress_meter;
using std::chrono::milliseconds;

struct fake_clock {
    std::chrono::steady_clock::time_point now{};
    // The returned function keeps a pointer to this object, so the clock must outlive the meter
    // and stay where it is.
    progress_meter::clock function() {
        return [this] { return now; };
    }
};

TEST(progress_meter, draws_only_on_a_terminal_after_a_second_and_wipes_its_line) {
    for (bool terminal : {false, true}) {
        SCOPED_TRACE(terminal);
        fake_clock clock;
        std::ostringstream err;
        {
            // The inner block ends the meter's life before the final comparison, because its
            // destructor wipes the line.
            progress_meter meter(err, terminal, "compressing", clock.function());
            clock.now += milliseconds(900);
            meter.update(10 << 20, 64 << 20);
            EXPECT_EQ(err.str(), "") << "drawn within the first second";

            clock.now += milliseconds(200);
            meter.update(32 << 20, 64 << 20);
            clock.now += milliseconds(50);
            meter.update(33 << 20, 64 << 20);  // too soon to redraw
        }
        if (!terminal) {
            EXPECT_EQ(err.str(), "");
            continue;
        }
        // One drawing at 1100 ms, then the wipe.
        EXPECT_EQ(err.str(), "\rcompressing:  50% (32.0 of 64.0 MiB)\x1b[K\r\x1b[K");
    }
}

}  // namespace
