// Ctrl-C and termination requests: instead of dying with the temporary files in place, the
// builder stops at its next step and cleans up as on any failure.
#pragma once

namespace mkimage {

// Installs the handlers for SIGINT, SIGTERM and SIGHUP; called once by the command.
void watch_for_interruption();

// Throws build_error("interrupted") once a watched signal has arrived.
void stop_if_interrupted();

}  // namespace mkimage
