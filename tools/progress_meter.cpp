/*
 * Keeps one status line on the terminal. update() asks the injected clock whether a redraw is due,
 * and finish(), which the destructor also calls, erases the line; drawn_ tells both whether one is
 * showing.
 */
#include "tools/progress_meter.h"

#include <cstdio>
#include <utility>

namespace mkimage {
namespace {

constexpr auto QUIET_TIME = std::chrono::seconds(1);
constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(100);

}  // namespace

progress_meter::progress_meter(std::ostream &terminal, bool is_terminal, std::string label, clock now)
    : terminal_(terminal), is_terminal_(is_terminal), label_(std::move(label)), now_(std::move(now)), start_(now_()) {}

progress_meter::~progress_meter() { finish(); }

void progress_meter::update(uint64_t done, uint64_t total) {
    if (!is_terminal_ || total == 0) {
        return;
    }
    const auto now = now_();
    // last_draw_ holds no real time until a line has been drawn, so drawn_ is tested before it.
    if (now - start_ <= QUIET_TIME || (drawn_ && now - last_draw_ < REDRAW_INTERVAL)) {
        return;
    }
    char line[128];
    std::snprintf(line, sizeof line, "\r%s: %3u%% (%.1f of %.1f MiB)\x1b[K", label_.c_str(),
                  static_cast<unsigned>(done * 100 / total), static_cast<double>(done) / (1 << 20),
                  static_cast<double>(total) / (1 << 20));
    terminal_ << line << std::flush;
    drawn_ = true;
    last_draw_ = now;
}

void progress_meter::finish() {
    if (drawn_) {
        terminal_ << "\r\x1b[K" << std::flush;
        // Makes a repeated call, such as the destructor's after an explicit finish(), write
        // nothing.
        drawn_ = false;
    }
}

}  // namespace mkimage
