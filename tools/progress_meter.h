// Progress of a long step on the terminal: shown only when standard error is a terminal and the
// step has run for more than a second, redrawn in place at most ten times a second, and wiped
// when the step ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

namespace mkimage {

class progress_meter {
public:
    using clock = std::function<std::chrono::steady_clock::time_point()>;

    progress_meter(std::ostream &terminal, bool is_terminal, std::string label,
                   clock now = std::chrono::steady_clock::now);
    ~progress_meter();
    progress_meter(const progress_meter &) = delete;
    progress_meter &operator=(const progress_meter &) = delete;

    void update(uint64_t done, uint64_t total);
    // Wipes the line if one was drawn.
    void finish();

private:
    std::ostream &terminal_;
    bool is_terminal_;
    std::string label_;
    clock now_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_draw_{};
    bool drawn_ = false;
};

}  // namespace mkimage
