// The long-lived objects of vendaro-user and the steps that build, start and stop them.
// The objects are made once and never destroyed: the process ends with _exit after the
// shutdown steps, so no task that still runs (an operation started over the bus, a check of
// the poller, a publish) ever meets a freed object.
#pragma once

#include <memory>

#include "cmd/common/core.hpp"
#include "internal/adapter/dbus/user/server.hpp"
#include "internal/core/service/vendaro.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/log.hpp"
#include "pkg/vendaroapi/daemon_settings.hpp"

namespace vendaro::cmd::user {

// The emitter and table, state database, settings, facade and contexts are the Core's.
struct Daemon : Core {
  std::shared_ptr<dbus::user::Server> server;
};

// Start-up, in this order. The steps marked "exits" log at error level and end the process
// with status 1 when they fail; the others log a warning and the daemon runs without the
// failed part.
void startLogger(Daemon& d);   // "starting vendaro-user"
void refuseRoot(Daemon& d);    // exits
void buildTable(Daemon& d);    // the one emitter and operation table
void lockState(Daemon& d);     // exits when another vendaro-user holds the state directory
void openStateDB(Daemon& d);   // exits
void loadSettings(Daemon& d);  // daemon settings and the GitHub token
void buildFacade(Daemon& d);
void registerBackends(Daemon& d);  // flatpak, nix
void registerAppImage(Daemon& d);
void startBackground(Daemon& d);  // background context, temp sweeper
void startCatalogMap(Daemon& d);
void startPublisher(Daemon& d);
void startBusService(Daemon& d);  // exits; a later loss of the session bus ends the daemon
void startPoller(const platform::Context& ctx, const std::shared_ptr<platform::Logger>& logger,
                 const std::shared_ptr<service::Vendaro>& facade,
                 const api::DaemonSettings& settings);

// The ordered shutdown; ends the process with status 0.
[[noreturn]] void shutdown(Daemon& d);

}  // namespace vendaro::cmd::user
