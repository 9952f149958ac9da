// vendaro-user: the session daemon of one logged-in user. No arguments; stops on SIGINT or
// SIGTERM.
#include <pthread.h>
#include <signal.h>

#include "cmd/vendaro-user/daemon.hpp"

int main() {
  using namespace vendaro::cmd::user;
  // Before any thread starts: the termination signals are only ever taken by sigwait below,
  // and a closed pipe is an error value, not the end of the process.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // Never freed: see daemon.hpp.
  Daemon& d = *new Daemon();
  startLogger(d);
  refuseRoot(d);
  buildTable(d);
  openStateDB(d);
  loadSettings(d);
  buildFacade(d);
  registerBackends(d);
  registerAppImage(d);
  startBackground(d);
  startCatalogMap(d);
  startPublisher(d);
  startBusService(d);
  {
    auto [ctx, cancel] = vendaro::platform::WithCancel(vendaro::platform::Context::Background());
    d.poller_ctx = ctx;
    d.cancel_poller = cancel;
  }
  startPoller(d.poller_ctx, d.logger, d.facade, d.settings);

  int sig = 0;
  while (sigwait(&stop_signals, &sig) != 0) {
  }
  shutdown(d);
}
