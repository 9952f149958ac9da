#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "cmd/vendaro-system/daemon.hpp"
#include "cmd/vendaro-system/entries.hpp"
#include "internal/adapter/appimage/appimage.hpp"
#include "internal/adapter/appimage/providers/provider.hpp"
#include "internal/adapter/appstream/flatpak_index.hpp"
#include "internal/adapter/bootc/bootc.hpp"
#include "internal/adapter/brew/brew.hpp"
#include "internal/adapter/config/config.hpp"
#include "internal/adapter/flathub/stats.hpp"
#include "internal/adapter/flatpak/adapter.hpp"
#include "internal/adapter/nix/nix.hpp"
#include "internal/adapter/poller/facade/facade.hpp"
#include "internal/adapter/poller/poller.hpp"
#include "internal/adapter/poller/schedule.hpp"
#include "internal/adapter/snap/snap.hpp"
#include "internal/adapter/storage/paths.hpp"
#include "internal/adapter/tmpsweep/tmpsweep.hpp"
#include "internal/adapter/vendaromap/vendaromap.hpp"
#include "internal/adapter/xdg/entries.hpp"

#ifndef VENDARO_VERSION
#define VENDARO_VERSION "0.0.0"
#endif

namespace vendaro::cmd::system {

using platform::Attr;

namespace {
constexpr char kScope[] = "system";
}  // namespace

platform::Level levelFromEnv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? platform::Level::kDebug : platform::Level::kInfo;
}

void exitWith(const Daemon& d, std::string_view msg, const platform::Error& err) {
  d.logger->Error(msg, {Attr("error", err)});
  std::fflush(stderr);
  _exit(1);
}

void startLogger(Daemon& d) {
  d.logger = std::make_shared<platform::Logger>(levelFromEnv("VENDARO_SYSTEM_DEBUG"));
  platform::Logger::SetDefault(d.logger);
  d.logger->Info("starting vendaro-system", {Attr("version", VENDARO_VERSION)});
}

void requireRoot(Daemon& d) {
  if (geteuid() == 0) return;
  d.logger->Error("vendaro-system must run as root");
  std::fflush(stderr);
  _exit(1);
}

void buildMainTable(Daemon& d) {
  d.emitter = dbus::NewEmitter(dbus::system::kObjectPath, dbus::system::kInterface);
  d.ops = service::NewOperations(d.emitter, d.logger);
}

void openStateDB(Daemon& d) {
  auto path = storage::PathFor(kScope);
  if (!path) exitWith(d, "state db path", path.error());
  auto db = storage::Open(*path);
  if (!db) exitWith(d, "state db open", db.error());
  d.db = *db;
}

void loadSettings(Daemon& d) {
  auto loaded = config::LoadDaemonSettings(kScope);
  if (loaded.status) {
    d.settings = std::move(loaded.value);
  } else {
    d.logger->Warn("daemon settings load failed", {Attr("error", loaded.status.error())});
    d.settings = api::DefaultDaemonSettings();
  }
  auto token = config::LoadSecret(kScope, config::kGitHubTokenSecret);
  if (token) {
    d.github_token = std::move(*token);
  } else {
    d.logger->Warn("appimage github token load failed", {Attr("error", token.error())});
  }
  d.settings.Backend.AppImage.HasGitHubToken = !d.github_token.empty();
}

void buildFacade(Daemon& d) {
  d.facade =
      service::NewVendaro(kScope, d.ops, std::make_shared<config::SystemPriorityProvider>(),
                          std::make_shared<config::DaemonSettingsStore>(), d.logger, d.settings);
  // Whether or not a poller runs now, a schedule it could not take is never saved: after
  // the next start it would leave the machine without update checks.
  d.facade->SetSettingsValidator(poller::ValidateSchedule);
}

void registerBackends(Daemon& d) {
  flathub::StatsOptions stats;
  stats.timeout = std::chrono::seconds(5);
  stats.ttl = std::chrono::hours(12);
  d.facade->Register("flatpak", flatpak::New(kScope, d.emitter, appstream::NewFlatpakIndex(kScope),
                                             flathub::NewStats(stats)));
  // Runs one "nix eval" of at most 3 s when nix is installed.
  d.facade->Register("nix", nix::New(kScope, d.emitter, d.db, d.logger, d.settings.Backend.Nix));
  d.facade->Register("brew", brew::New(kScope, d.emitter, d.settings.Backend.Brew));
  // The client speaks to "/run/snapd.socket" whatever host a request names. Without snapd
  // the backend reports itself unavailable.
  d.facade->Register("snap", snap::New(d.emitter, snap::newClient()));
}

void registerAppImage(Daemon& d) {
  auto loaded = config::LoadAppImageSettings(kScope);
  if (!loaded.status)
    d.logger->Warn("appimage settings load failed", {Attr("error", loaded.status.error())});
  const api::AppImageSettings& s = loaded.value;
  auto backend =
      appimage::New(kScope, d.emitter, d.db, s.StorageDir, s.VersionsKept, s.Conflict, d.logger);
  if (!backend) {
    d.logger->Warn("appimage adapter init failed", {Attr("error", backend.error())});
    return;
  }
  appimage::providers::SetGitHubToken(d.github_token);
  d.facade->Register("appimage", *backend);
}

void buildOSSide(Daemon& d) {
  d.os_emitter = dbus::NewEmitter(dbus::system::kOSObjectPath, dbus::system::kOSInterface);
  d.os_ops = service::NewOperations(d.os_emitter, d.logger);
  d.os = service::NewOSService(bootc::New(d.os_emitter), d.os_ops);
  d.authz = dbus::system::NewAuthorizer();
  d.os_server = dbus::system::NewOSServer(d.logger, d.os, d.os_emitter, d.authz);
}

void startBackground(Daemon& d) {
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  d.background = ctx;
  d.cancel_background = cancel;
  tmpsweep::Start(d.background, d.logger, [ops = d.ops, os_ops = d.os_ops] {
    return ops->InFlight() || os_ops->InFlight();
  });
}

void startCatalogMap(Daemon& d) {
  auto db_path = storage::PathFor(kScope);
  if (!db_path) {
    d.logger->Warn("vendaro map init failed", {Attr("error", db_path.error())});
    return;
  }
  auto map = vendaromap::New(d.settings.VendaroMap.URL, vendaromap::CacheDir(*db_path), d.logger);
  if (!map) {
    d.logger->Warn("vendaro map init failed", {Attr("error", map.error())});
    return;
  }
  (*map)->Load();
  (*map)->Start(d.background);
  d.facade->SetIdentityResolver(*map);
}

void startPublisher(Daemon& d) {
  auto publisher = xdg::NewPublisher("/usr/local/share", d.logger);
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
  if (auto st = d.server->Start(); !st) exitWith(d, "start failed", st.error());
}

void startPoller(const platform::Context& ctx, const std::shared_ptr<platform::Logger>& logger,
                 const std::shared_ptr<service::Vendaro>& facade,
                 const std::shared_ptr<service::OSService>& os,
                 const api::DaemonSettings& settings) {
  const platform::Duration interval = poller::IntervalOf(settings.Poller.Interval);
  if (interval <= platform::Duration(0)) {
    logger->Info("poller disabled");
    return;
  }
  auto checker = std::make_shared<poller::FacadeChecker>(facade);
  poller::PollerConfig cfg;
  cfg.Checker = checker;
  cfg.OS = std::make_shared<poller::OSServiceUpgrader>(os);
  cfg.Busy = checker;
  cfg.Scope = kScope;
  cfg.Logger = logger;
  cfg.Interval = interval;
  cfg.AutoUpdate = settings.Updates.Auto;
  cfg.Cron = settings.Updates.Cron;
  cfg.OSCheck = settings.OS.Check;
  cfg.OSAuto = settings.OS.Auto;
  auto p = poller::New(std::move(cfg));
  if (!p) {
    logger->Warn("poller config invalid; running without poller", {Attr("error", p.error())});
    return;
  }
  std::shared_ptr<poller::Poller> running = *p;
  facade->SetSettingsApplier([running, logger](const api::DaemonSettings& s) {
    if (auto st = running->Apply(s); !st)
      logger->Warn("poller apply failed", {Attr("error", st.error())});
  });
  std::thread([running, ctx, logger] {
    try {
      running->Run(ctx);
    } catch (const std::exception& e) {
      logger->Error("poller stopped", {Attr("error", e.what())});
    }
  }).detach();
}

void shutdown(Daemon& d) {
  d.logger->Info("shutting down");
  if (d.cancel_poller) d.cancel_poller();
  if (d.server) {
    if (auto st = d.server->Stop(); !st)
      d.logger->Error("stop failed", {Attr("error", st.error())});
  }
  if (d.cancel_background) d.cancel_background();
  if (d.db) (void)d.db->Close();
  std::fflush(stderr);
  _exit(0);
}

}  // namespace vendaro::cmd::system
