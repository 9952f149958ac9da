// The long-lived objects of vendaro-system and the steps that build, start and stop them.
// The objects are made once and never destroyed: the process ends with _exit after the
// shutdown steps, so no task that still runs (an operation started over the bus, a check of
// the poller) ever meets a freed object.
#pragma once

#include <memory>

#include "cmd/common/core.hpp"
#include "internal/adapter/dbus/emitter.hpp"
#include "internal/adapter/dbus/system/os_server.hpp"
#include "internal/adapter/dbus/system/polkit.hpp"
#include "internal/adapter/dbus/system/server.hpp"
#include "internal/core/service/operations.hpp"
#include "internal/core/service/os.hpp"
#include "internal/core/service/vendaro.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/log.hpp"
#include "pkg/vendaroapi/daemon_settings.hpp"

namespace vendaro::cmd::system {

// The main emitter and table, state database, settings, facade and contexts are the Core's.
struct Daemon : Core {
  std::shared_ptr<dbus::Emitter> os_emitter;
  std::shared_ptr<service::Operations> os_ops;
  std::shared_ptr<service::OSService> os;
  std::shared_ptr<dbus::system::Authorizer> authz;
  std::shared_ptr<dbus::system::OSServer> os_server;
  std::shared_ptr<dbus::system::Server> server;
};

// Start-up, in this order. The steps marked "exits" log at error level and end the process
// with status 1 when they fail; the others log a warning and the daemon runs without the
// failed part.
void startLogger(Daemon& d);     // "starting vendaro-system"
void requireRoot(Daemon& d);     // exits
void buildMainTable(Daemon& d);  // main emitter and package operation table
void openStateDB(Daemon& d);     // exits
void loadSettings(Daemon& d);    // daemon settings and the GitHub token
void buildFacade(Daemon& d);
void registerBackends(Daemon& d);  // flatpak, nix, brew, snap
void registerAppImage(Daemon& d);
void buildOSSide(Daemon& d);      // OS emitter and table, manager, service, authorizer
void startBackground(Daemon& d);  // background context, temp sweeper
void startCatalogMap(Daemon& d);
void startPublisher(Daemon& d);
void startBusService(Daemon& d);  // exits; a later loss of the system bus ends the daemon
void startPoller(const platform::Context& ctx, const std::shared_ptr<platform::Logger>& logger,
                 const std::shared_ptr<service::Vendaro>& facade,
                 const std::shared_ptr<service::OSService>& os,
                 const api::DaemonSettings& settings);

// The ordered shutdown; ends the process with status 0.
[[noreturn]] void shutdown(Daemon& d);

}  // namespace vendaro::cmd::system
