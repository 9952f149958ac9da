/*
 * Implements the user daemon's start-up steps and its shutdown on top of the shared Core helpers,
 * all in the user scope. Each step fills fields of the one Daemon that later steps read: the table
 * from buildTable goes into the facade, the state database backs the publisher's record store, the
 * background context carries the entry watcher, and the server from startBusService is what
 * shutdown stops. The steps therefore depend on being called in the order daemon.hpp declares.
 */
#include <unistd.h>

#include <thread>

#include "cmd/vendaro-user/daemon.hpp"
#include "cmd/vendaro-user/entries.hpp"
#include "internal/adapter/config/config.hpp"
#include "internal/adapter/config/user_priority.hpp"
#include "internal/adapter/poller/schedule.hpp"
#include "internal/adapter/storage/paths.hpp"
#include "internal/adapter/xdg/entries.hpp"
#include "internal/adapter/xdg/record.hpp"
#include "internal/platform/fs/fs.hpp"

namespace vendaro::cmd::user {

using platform::Attr;

namespace {
constexpr char kScope[] = "user";
}  // namespace

void startLogger(Daemon& d) { StartLogger(d, "vendaro-user", "VENDARO_USER_DEBUG"); }

void refuseRoot(Daemon& d) {
  if (geteuid() == 0) Exit(d, "vendaro-user must NOT run as root");
}

void buildTable(Daemon& d) {
  d.emitter = dbus::NewEmitter(dbus::user::kObjectPath, dbus::user::kInterface);
  d.ops = service::NewOperations(d.emitter, d.logger);
}

// The lock file sits in the state database's directory and is taken before openStateDB, so a
// second vendaro-user of the same user exits before touching that database.
void lockState(Daemon& d) {
  auto db_path = storage::PathFor(kScope);
  if (!db_path) ExitWith(d, "state db path", db_path.error());
  const std::string dir = platform::fs::Dir(*db_path);
  // The directory must exist before the lock file can be created in it.
  if (auto st = platform::fs::MkdirAll(dir, 0755); !st) ExitWith(d, "state lock", st.error());
  // Kept open (and locked) until the process ends.
  auto fd = platform::fs::LockFile(platform::fs::Join(dir, "vendaro-user.lock"));
  if (!fd) ExitWith(d, "state in use by another vendaro-user", fd.error());
}

void openStateDB(Daemon& d) { OpenStateDB(d, kScope); }

void loadSettings(Daemon& d) { LoadSettings(d, kScope); }

void buildFacade(Daemon& d) {
  if (auto st = config::RemoveUserPriorityLeftover(); !st)
    d.logger->Warn("leftover temporary file not removed", {Attr("error", st.error())});
  d.facade =
      service::NewVendaro(kScope, d.ops, std::make_shared<config::UserPriorityProvider>(),
                          std::make_shared<config::DaemonSettingsStore>(), d.logger, d.settings);
  // A schedule the poller could not take is never saved: after the next start it would leave
  // the user without update checks.
  d.facade->SetSettingsValidator(poller::ValidateSchedule);
}

void registerBackends(Daemon& d) { RegisterFlatpakAndNix(d, kScope); }

void registerAppImage(Daemon& d) { RegisterAppImage(d, kScope); }

void startBackground(Daemon& d) {
  // The background helper is told whether an operation is in flight; the user daemon has only this
  // one table to ask.
  StartBackground(d, [ops = d.ops] { return ops->InFlight(); });
}

void startCatalogMap(Daemon& d) { StartCatalogMap(d, kScope); }

void startPublisher(Daemon& d) {
  auto share = userShareDir();
  // Without a share directory there is nowhere to publish, so neither the publisher nor the
  // watcher starts, but the daemon runs on.
  if (!share) {
    d.logger->Warn("user share dir", {Attr("error", share.error())});
    return;
  }
  // A publish cut short by the end of the process leaves its temporary file behind.
  if (auto st = xdg::RemoveLeftovers(*share); !st)
    d.logger->Warn("leftover temporary file not removed", {Attr("error", st.error())});
  auto publisher = xdg::NewPublisher(*share, d.logger, xdg::NewDBRecordStore(d.db));
  auto action = xdg::PublishAction(publisher, entrySources, d.logger);
  d.facade->SetEntryDuplicates([publisher] { return publisher->LastDuplicates(); });
  // The one action runs after every operation, once now on a detached thread, and from the
  // watcher.
  d.ops->SetAfterOperation(action);
  std::thread(action).detach();
  xdg::StartWatch(
      d.background, [logger = d.logger] { return entryWatchDirs(*logger); }, d.logger, action);
}

void startBusService(Daemon& d) {
  d.server = dbus::user::NewServer(d.logger, d.facade, d.emitter);
  if (auto st = d.server->Start(); !st) ExitWith(d, "start failed", st.error());
  // Start connected the process's shared session-bus connection.
  if (auto conn = platform::bus::Connection::Session(); conn) {
    ExitOnBusLoss(d, **conn, "session bus connection lost");
  }
}

void shutdown(Daemon& d) {
  std::function<platform::Status()> stop_server;
  // Left empty when d.server is null, so no stop call is made.
  if (d.server) stop_server = [server = d.server] { return server->Stop(); };
  Shutdown(d, stop_server);
}

}  // namespace vendaro::cmd::user
