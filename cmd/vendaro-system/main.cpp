// vendaro-system: the system daemon. No arguments; stops on SIGINT or SIGTERM.
#include "cmd/common/signals.hpp"
#include "cmd/vendaro-system/daemon.hpp"

int main() {
  using namespace vendaro::cmd::system;
  // Before any thread starts.
  const sigset_t stop_signals = vendaro::cmd::BlockStopSignals();

  // Never freed: see daemon.hpp.
  Daemon& d = *new Daemon();
  startLogger(d);
  vendaro::cmd::SetProcessLimits(d);
  requireRoot(d);
  buildMainTable(d);
  openStateDB(d);
  loadSettings(d);
  buildFacade(d);
  registerBackends(d);
  registerAppImage(d);
  buildOSSide(d);
  startBackground(d);
  startCatalogMap(d);
  startPublisher(d);
  startBusService(d);
  vendaro::cmd::MakePollerContext(d);
  startPoller(d.poller_ctx, d.logger, d.facade, d.os, d.settings);

  vendaro::cmd::WaitForStop(stop_signals);
  shutdown(d);
}
