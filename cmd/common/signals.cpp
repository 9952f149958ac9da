/*
 * Blocks the stop signals so threads started later inherit the mask, then takes them
 * synchronously.
 */
#include "cmd/common/signals.hpp"

#include <pthread.h>

namespace vendaro::cmd {

sigset_t BlockStopSignals() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return stop_signals;
}

void WaitForStop(const sigset_t& stop_signals) {
  int sig = 0;
  // A nonzero return is an error, not a signal, so the wait repeats.
  while (sigwait(&stop_signals, &sig) != 0) {
  }
}

}  // namespace vendaro::cmd
