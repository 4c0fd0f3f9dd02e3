/*
 * Lets a signal only set a flag, which ordinary code later turns into an exception, so that
 * destructors run.
 */
#include "tools/interruption.h"

#include <csignal>

#include "tools/build_error.h"

namespace mkimage {
namespace {

// A handler may portably write this type; volatile makes each check reread it.
volatile std::sig_atomic_t interrupted = 0;

void note_interruption(int) { interrupted = 1; }

}  // namespace

void watch_for_interruption() {
    struct sigaction action {};
    action.sa_handler = note_interruption;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(signal, &action, nullptr);
    }
}

void stop_if_interrupted() {
    if (interrupted) {
        throw build_error("interrupted");
    }
}

}  // namespace mkimage
