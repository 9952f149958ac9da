#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "cmd/vendaro-user/daemon.hpp"
#include "cmd/vendaro-user/entries.hpp"
#include "internal/adapter/appimage/appimage.hpp"
#include "internal/adapter/appimage/providers/provider.hpp"
#include "internal/adapter/appstream/flatpak_index.hpp"
#include "internal/adapter/config/config.hpp"
#include "internal/adapter/config/user_priority.hpp"
#include "internal/adapter/flathub/stats.hpp"
#include "internal/adapter/flatpak/adapter.hpp"
#include "internal/adapter/nix/nix.hpp"
#include "internal/adapter/poller/schedule.hpp"
#include "internal/adapter/storage/paths.hpp"
#include "internal/adapter/tmpsweep/tmpsweep.hpp"
#include "internal/adapter/vendaromap/vendaromap.hpp"
#include "internal/adapter/xdg/entries.hpp"

#ifndef VENDARO_VERSION
#define VENDARO_VERSION "0.0.0"
#endif

namespace vendaro::cmd::user {

using platform::Attr;

namespace {
constexpr char kScope[] = "user";
}  // namespace

void exitWith(const Daemon& d, std::string_view msg, const platform::Error& err) {
  d.logger->Error(msg, {Attr("error", err)});
  std::fflush(stderr);
  _exit(1);
}

void startLogger(Daemon& d) {
  const char* debug = std::getenv("VENDARO_USER_DEBUG");
  d.logger = std::make_shared<platform::Logger>(
      debug != nullptr && *debug != '\0' ? platform::Level::kDebug : platform::Level::kInfo);
  platform::Logger::SetDefault(d.logger);
  d.logger->Info("starting vendaro-user", {Attr("version", VENDARO_VERSION)});
}

void refuseRoot(Daemon& d) {
  if (geteuid() != 0) return;
  d.logger->Error("vendaro-user must NOT run as root");
  std::fflush(stderr);
  _exit(1);
}

void buildTable(Daemon& d) {
  d.emitter = dbus::NewEmitter(dbus::user::kObjectPath, dbus::user::kInterface);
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
      service::NewVendaro(kScope, d.ops, std::make_shared<config::UserPriorityProvider>(),
                          std::make_shared<config::DaemonSettingsStore>(), d.logger, d.settings);
  // A schedule the poller could not take is never saved: after the next start it would leave
  // the user without update checks.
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

void startBackground(Daemon& d) {
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  d.background = ctx;
  d.cancel_background = cancel;
  tmpsweep::Start(d.background, d.logger, [ops = d.ops] { return ops->InFlight(); });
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
  auto share = userShareDir();
  if (!share) {
    d.logger->Warn("user share dir", {Attr("error", share.error())});
    return;
  }
  auto publisher = xdg::NewPublisher(*share, d.logger);
  auto action = xdg::PublishAction(publisher, entrySources, d.logger);
  d.facade->SetEntryDuplicates([publisher] { return publisher->LastDuplicates(); });
  d.ops->SetAfterOperation(action);
  std::thread(action).detach();
  xdg::StartWatch(
      d.background, [logger = d.logger] { return entryWatchDirs(*logger); }, d.logger, action);
}

void startBusService(Daemon& d) {
  d.server = dbus::user::NewServer(d.logger, d.facade, d.emitter);
  if (auto st = d.server->Start(); !st) exitWith(d, "start failed", st.error());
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

}  // namespace vendaro::cmd::user
