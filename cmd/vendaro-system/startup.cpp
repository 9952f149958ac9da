#include <unistd.h>

#include <thread>

#include "cmd/vendaro-system/daemon.hpp"
#include "cmd/vendaro-system/entries.hpp"
#include "internal/adapter/bootc/bootc.hpp"
#include "internal/adapter/brew/brew.hpp"
#include "internal/adapter/config/config.hpp"
#include "internal/adapter/poller/facade/facade.hpp"
#include "internal/adapter/poller/facade/start.hpp"
#include "internal/adapter/poller/poller.hpp"
#include "internal/adapter/poller/schedule.hpp"
#include "internal/adapter/snap/snap.hpp"
#include "internal/adapter/xdg/entries.hpp"
#include "internal/adapter/xdg/record.hpp"

namespace vendaro::cmd::system {

using platform::Attr;

namespace {
constexpr char kScope[] = "system";
}  // namespace

void startLogger(Daemon& d) { StartLogger(d, "vendaro-system", "VENDARO_SYSTEM_DEBUG"); }

void requireRoot(Daemon& d) {
  if (geteuid() != 0) Exit(d, "vendaro-system must run as root");
}

void buildMainTable(Daemon& d) {
  d.emitter = dbus::NewEmitter(dbus::system::kObjectPath, dbus::system::kInterface);
  d.ops = service::NewOperations(d.emitter, d.logger);
}

void openStateDB(Daemon& d) { OpenStateDB(d, kScope); }

void loadSettings(Daemon& d) { LoadSettings(d, kScope); }

void buildFacade(Daemon& d) {
  if (auto st = config::RemoveSystemPriorityLeftover(); !st)
    d.logger->Warn("leftover temporary file not removed", {Attr("error", st.error())});
  d.facade =
      service::NewVendaro(kScope, d.ops, std::make_shared<config::SystemPriorityProvider>(),
                          std::make_shared<config::DaemonSettingsStore>(), d.logger, d.settings);
  // Whether or not a poller runs now, a schedule it could not take is never saved: after
  // the next start it would leave the machine without update checks.
  d.facade->SetSettingsValidator(poller::ValidateSchedule);
}

void registerBackends(Daemon& d) {
  RegisterFlatpakAndNix(d, kScope);
  d.facade->Register("brew", brew::New(kScope, d.emitter, d.settings.Backend.Brew));
  // The client speaks to "/run/snapd.socket" whatever host a request names. Without snapd
  // the backend reports itself unavailable.
  d.facade->Register("snap", snap::New(d.emitter, snap::newClient()));
}

void registerAppImage(Daemon& d) { RegisterAppImage(d, kScope); }

void buildOSSide(Daemon& d) {
  d.os_emitter = dbus::NewEmitter(dbus::system::kOSObjectPath, dbus::system::kOSInterface);
  d.os_ops = service::NewOperations(d.os_emitter, d.logger);
  d.os = service::NewOSService(bootc::New(d.os_emitter), d.os_ops);
  d.authz = dbus::system::NewAuthorizer();
  d.os_server = dbus::system::NewOSServer(d.logger, d.os, d.os_emitter, d.authz);
}

void startBackground(Daemon& d) {
  StartBackground(
      d, [ops = d.ops, os_ops = d.os_ops] { return ops->InFlight() || os_ops->InFlight(); });
}

void startCatalogMap(Daemon& d) { StartCatalogMap(d, kScope); }

void startPublisher(Daemon& d) {
  constexpr char kShare[] = "/usr/local/share";
  // A publish cut short by the end of the process leaves its temporary file behind.
  if (auto st = xdg::RemoveLeftovers(kShare); !st)
    d.logger->Warn("leftover temporary file not removed", {Attr("error", st.error())});
  auto publisher = xdg::NewPublisher(kShare, d.logger, xdg::NewDBRecordStore(d.db));
  const xdg::EntryBackends backends = systemEntryBackends();
  auto action = xdg::PublishAction(
      publisher,
      [ctx = d.background, facade = d.facade, backends, logger = d.logger] {
        return xdg::system::entrySources(ctx, *facade, backends, *logger);
      },
      d.logger);
  d.facade->SetEntryDuplicates([publisher] { return publisher->LastDuplicates(); });
  d.ops->SetAfterOperation(action);
  std::thread(action).detach();
  xdg::StartWatch(
      d.background,
      [backends, logger = d.logger] { return xdg::system::entryWatchDirs(backends, *logger); },
      d.logger, action);
}

void startBusService(Daemon& d) {
  d.server = dbus::system::NewServer(d.logger, d.facade, d.emitter, d.os_server, d.authz);
  if (auto st = d.server->Start(); !st) ExitWith(d, "start failed", st.error());
  // Start connected the process's shared system-bus connection.
  if (auto conn = platform::bus::Connection::System(); conn) {
    ExitOnBusLoss(d, **conn, "system bus connection lost");
  }
}

void startPoller(const platform::Context& ctx, const std::shared_ptr<platform::Logger>& logger,
                 const std::shared_ptr<service::Vendaro>& facade,
                 const std::shared_ptr<service::OSService>& os,
                 const api::DaemonSettings& settings) {
  // Built also with periodic checks off ("poller disabled"): a later settings change with a
  // valid interval starts them without a restart.
  auto cron = std::make_shared<poller::CronGuard>(logger);
  auto checker = std::make_shared<poller::FacadeChecker>(facade);
  poller::PollerConfig cfg;
  cfg.Checker = checker;
  cfg.OS = std::make_shared<poller::OSServiceUpgrader>(os);
  cfg.Busy = checker;
  cfg.Scope = kScope;
  cfg.Logger = logger;
  // A stored cron that does not parse runs no checks at all until a valid one is set.
  const api::DaemonSettings usable = cron->Usable(settings);
  cfg.Interval = poller::IntervalOf(usable.Poller.Interval);
  cfg.AutoUpdate = usable.Updates.Auto;
  cfg.Cron = usable.Updates.Cron;
  cfg.OSCheck = settings.OS.Check;
  cfg.OSAuto = settings.OS.Auto;
  auto p = poller::New(std::move(cfg));
  if (!p) {
    logger->Warn("poller config invalid; running without poller", {Attr("error", p.error())});
    return;
  }
  poller::Start(*p, *facade, ctx, logger, cron);
}

void shutdown(Daemon& d) {
  std::function<platform::Status()> stop_server;
  if (d.server) stop_server = [server = d.server] { return server->Stop(); };
  if (d.os_ops) d.os_ops->Stop();
  Shutdown(d, stop_server);
}

}  // namespace vendaro::cmd::system
