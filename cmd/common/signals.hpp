// The termination signals of a daemon.
#pragma once

#include <signal.h>

namespace vendaro::cmd {

// To be called before any thread starts: blocks SIGINT and SIGTERM, which only WaitForStop
// takes, and ignores SIGPIPE, so a closed pipe is an error value, not the end of the process.
sigset_t BlockStopSignals();
// Returns once one of the blocked signals has arrived.
void WaitForStop(const sigset_t& stop_signals);

}  // namespace vendaro::cmd
