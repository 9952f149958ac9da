// vendaro-user: the session daemon of one logged-in user. No arguments; stops on SIGINT or
// SIGTERM.
#include "cmd/common/signals.hpp"
#include "cmd/vendaro-user/daemon.hpp"

int main() {
  using namespace vendaro::cmd::user;
  // Before any thread starts.
  const sigset_t stop_signals = vendaro::cmd::BlockStopSignals();

  // Never freed: see daemon.hpp.
  Daemon& d = *new Daemon();
  startLogger(d);
  vendaro::cmd::SetProcessLimits(d);
  refuseRoot(d);
  buildTable(d);
  lockState(d);
  openStateDB(d);
  loadSettings(d);
  buildFacade(d);
  registerBackends(d);
  registerAppImage(d);
  startBackground(d);
  startCatalogMap(d);
  startPublisher(d);
  startBusService(d);
  vendaro::cmd::MakePollerContext(d);
  startPoller(d.poller_ctx, d.logger, d.facade, d.settings);

  vendaro::cmd::WaitForStop(stop_signals);
  shutdown(d);
}
