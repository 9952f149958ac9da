// The long-lived objects of vendaro-user and the steps that build, start and stop them.
// The objects are made once and never destroyed: the process ends with _exit after the
// shutdown steps, so no task that still runs (an operation started over the bus, a check of
// the poller, a publish) ever meets a freed object.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/adapter/dbus/emitter.hpp"
#include "internal/adapter/dbus/user/server.hpp"
#include "internal/adapter/storage/sqlite.hpp"
#include "internal/core/service/operations.hpp"
#include "internal/core/service/vendaro.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/log.hpp"
#include "pkg/vendaroapi/daemon_settings.hpp"

namespace vendaro::cmd::user {

struct Daemon {
  std::shared_ptr<platform::Logger> logger;
  std::shared_ptr<dbus::Emitter> emitter;
  std::shared_ptr<service::Operations> ops;
  std::shared_ptr<storage::DB> db;
  api::DaemonSettings settings;  // the start-up copy
  std::string github_token;
  std::shared_ptr<service::Vendaro> facade;
  platform::Context background = platform::Context::Background();
  std::function<void()> cancel_background;
  std::shared_ptr<dbus::user::Server> server;
  platform::Context poller_ctx = platform::Context::Background();
  std::function<void()> cancel_poller;
};

// Start-up, in this order. The steps marked "exits" log at error level and end the process
// with status 1 when they fail; the others log a warning and the daemon runs without the
// failed part.
void startLogger(Daemon& d);   // "starting vendaro-user"
void refuseRoot(Daemon& d);    // exits
void buildTable(Daemon& d);    // the one emitter and operation table
void openStateDB(Daemon& d);   // exits
void loadSettings(Daemon& d);  // daemon settings and the GitHub token
void buildFacade(Daemon& d);
void registerBackends(Daemon& d);  // flatpak, nix
void registerAppImage(Daemon& d);
void startBackground(Daemon& d);  // background context, temp sweeper
void startCatalogMap(Daemon& d);
void startPublisher(Daemon& d);
void startBusService(Daemon& d);  // exits
void startPoller(const platform::Context& ctx, const std::shared_ptr<platform::Logger>& logger,
                 const std::shared_ptr<service::Vendaro>& facade,
                 const api::DaemonSettings& settings);

// The ordered shutdown; ends the process with status 0.
[[noreturn]] void shutdown(Daemon& d);

// Logs msg at error level with the error and ends the process with status 1.
[[noreturn]] void exitWith(const Daemon& d, std::string_view msg, const platform::Error& err);

}  // namespace vendaro::cmd::user
