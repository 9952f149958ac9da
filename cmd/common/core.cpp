/*
 * Carries out the start-up and shutdown steps both daemons share, each filling or using fields of
 * one Core. The steps depend on each other's results: StartLogger must come first, since every
 * later step logs through c.logger; LoadSettings before the backend registrations, which read
 * c.settings and c.github_token; OpenStateDB before RegisterFlatpakAndNix, which hands on c.db;
 * StartBackground before StartCatalogMap, which runs on c.background. Shutdown undoes the started
 * parts in a fixed order and ends the process, with a bus loss reported through ExitOnBusLoss
 * turning its status into 1.
 */
#include "cmd/common/core.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "internal/adapter/appimage/appimage.hpp"
#include "internal/adapter/appimage/providers/provider.hpp"
#include "internal/adapter/appstream/flatpak_index.hpp"
#include "internal/adapter/config/config.hpp"
#include "internal/adapter/flathub/stats.hpp"
#include "internal/adapter/flatpak/adapter.hpp"
#include "internal/adapter/nix/config_writer.hpp"
#include "internal/adapter/nix/nix.hpp"
#include "internal/adapter/storage/paths.hpp"
#include "internal/adapter/tmpsweep/tmpsweep.hpp"
#include "internal/adapter/vendaromap/vendaromap.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/limits.hpp"

#ifndef VENDARO_VERSION
// Used in the "starting" record when the build defines no version of its own.
#define VENDARO_VERSION "0.0.0"
#endif

namespace vendaro::cmd {

using platform::Attr;

// Any non-empty value selects debug, even "0"; an unset or empty variable gives info.
platform::Level levelFromEnv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? platform::Level::kDebug : platform::Level::kInfo;
}

void StartLogger(Core& c, std::string_view program, const char* debug_env) {
  c.logger = std::make_shared<platform::Logger>(levelFromEnv(debug_env));
  platform::Logger::SetDefault(c.logger);
  c.logger->Info("starting " + std::string(program), {Attr("version", VENDARO_VERSION)});
}

// _exit runs no exit handlers and flushes no stdio buffers, so stderr is flushed by hand first to
// keep the error record.
void Exit(const Core& c, std::string_view msg) {
  c.logger->Error(msg);
  std::fflush(stderr);
  _exit(1);
}

void ExitWith(const Core& c, std::string_view msg, const platform::Error& err) {
  c.logger->Error(msg, {Attr("error", err)});
  std::fflush(stderr);
  _exit(1);
}

// Either failure ends the process, so on return c.db always holds an open database.
void OpenStateDB(Core& c, const char* scope) {
  auto path = storage::PathFor(scope);
  if (!path) ExitWith(c, "state db path", path.error());
  auto db = storage::Open(*path);
  if (!db) ExitWith(c, "state db open", db.error());
  c.db = *db;
}

// Leftover temporary files are removed before loading, so a half-written save from an earlier
// process is not left in place.
void LoadSettings(Core& c, const char* scope) {
  // A save cut short by the end of the process leaves its temporary file behind.
  for (const auto& st : {config::RemoveDaemonSettingsLeftover(scope),
                         config::RemoveSecretLeftover(scope, config::kGitHubTokenSecret)}) {
    if (!st) c.logger->Warn("leftover temporary file not removed", {Attr("error", st.error())});
  }
  auto loaded = config::LoadDaemonSettings(scope);
  // A load failure is only a warning: the daemon still starts, on the default settings.
  if (loaded.status) {
    c.settings = std::move(loaded.value);
  } else {
    c.logger->Warn("daemon settings load failed", {Attr("error", loaded.status.error())});
    c.settings = api::DefaultDaemonSettings();
  }
  // A token that fails to load leaves c.github_token empty, which turns HasGitHubToken off below.
  auto token = config::LoadSecret(scope, config::kGitHubTokenSecret);
  if (token) {
    c.github_token = std::move(*token);
  } else {
    c.logger->Warn("appimage github token load failed", {Attr("error", token.error())});
  }
  // Derived from the token itself, overriding whatever the loaded settings held.
  c.settings.Backend.AppImage.HasGitHubToken = !c.github_token.empty();
}

void RegisterFlatpakAndNix(Core& c, const char* scope) {
  flathub::StatsOptions stats;
  stats.timeout = std::chrono::seconds(5);
  stats.ttl = std::chrono::hours(12);
  // The compiled catalogue index is kept beside the state database.
  appstream::FlatpakIndexOptions index;
  index.logger = c.logger;
  if (auto db_path = storage::PathFor(scope)) {
    index.cache_path = platform::fs::Join(platform::fs::Dir(*db_path), appstream::kIndexCacheFile);
    if (auto st = appstream::RemoveIndexCacheLeftover(index.cache_path); !st) {
      c.logger->Warn("leftover temporary file not removed", {Attr("error", st.error())});
    }
  }
  c.facade->Register("flatpak",
                     flatpak::New(scope, c.emitter, appstream::NewFlatpakIndex(scope, index),
                                  flathub::NewStats(stats), c.logger));
  // The search service's credential, when the scope's secrets hold one. A secret that does
  // not load leaves the client without authentication; its value is never logged.
  nix::Options options;
  // Each part loads on its own; one that fails is logged and skipped, leaving its field empty.
  for (auto [name, value] : {std::pair{nixsearch::kUsernameSecret, &options.search.username},
                             {nixsearch::kPasswordSecret, &options.search.password}}) {
    auto secret = config::LoadSecret(scope, name);
    if (!secret) {
      c.logger->Warn("nixsearch credential load failed",
                     {Attr("secret", name), Attr("error", secret.error())});
      continue;
    }
    *value = std::move(*secret);
  }
  // A credential is used only whole: with either part empty, both are cleared, so the client runs
  // with no authentication rather than half of it.
  if (options.search.username.empty() || options.search.password.empty()) {
    options.search.username.clear();
    options.search.password.clear();
  }
  if (auto st = nix::RemoveConfigLeftover(scope); !st) {
    c.logger->Warn("leftover temporary file not removed", {Attr("error", st.error())});
  }
  // Starts one "nix eval" of at most 3 s in the background when nix is installed.
  auto nix = nix::NewWithOptions(scope, c.emitter, c.db, c.logger, c.settings.Backend.Nix,
                                 std::move(options));
  // The lambda keeps its own copy of the backend handle, taken before it is moved into the facade,
  // so Shutdown can still stop the probe.
  c.stop_nix_probe = [nix] { nix->StopChannelProbe(); };
  c.facade->Register("nix", std::move(nix));
}

void RegisterAppImage(Core& c, const char* scope) {
  auto loaded = config::LoadAppImageSettings(scope);
  // After the warning the loaded value is still used as it stands.
  if (!loaded.status)
    c.logger->Warn("appimage settings load failed", {Attr("error", loaded.status.error())});
  const api::AppImageSettings& s = loaded.value;
  auto backend =
      appimage::New(scope, c.emitter, c.db, s.StorageDir, s.VersionsKept, s.Conflict, c.logger);
  // An init failure leaves the daemon without an appimage backend rather than ending it.
  if (!backend) {
    c.logger->Warn("appimage adapter init failed", {Attr("error", backend.error())});
    return;
  }
  // The token goes to the providers before registration; an empty one means unauthenticated
  // requests.
  appimage::providers::SetGitHubToken(c.github_token);
  c.facade->Register("appimage", *backend);
}

void SetProcessLimits(const Core& c) {
  platform::LimitMallocArenas();
  auto limit = platform::RaiseDescriptorLimit();
  if (!limit) {
    c.logger->Warn("raise open file limit failed", {Attr("error", limit.error())});
    return;
  }
  c.logger->Debug("open file limit", {Attr("limit", static_cast<unsigned long long>(*limit))});
}

// Shutdown calls cancel_background, which ends the temp sweeper and anything else started on
// c.background.
void StartBackground(Core& c, std::function<bool()> busy) {
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  c.background = ctx;
  c.cancel_background = cancel;
  tmpsweep::Start(c.background, c.logger, std::move(busy));
}

void StartCatalogMap(Core& c, const char* scope) {
  auto db_path = storage::PathFor(scope);
  if (!db_path) {
    c.logger->Warn("vendaro map init failed", {Attr("error", db_path.error())});
    return;
  }
  auto map = vendaromap::New(c.settings.VendaroMap.URL, vendaromap::CacheDir(*db_path), c.logger);
  if (!map) {
    c.logger->Warn("vendaro map init failed", {Attr("error", map.error())});
    return;
  }
  (*map)->Load();
  (*map)->Start(c.background);
  c.facade->SetIdentityResolver(*map);
}

// Kept apart from the background context so that Shutdown can stop the poller first, before the
// rest.
void MakePollerContext(Core& c) {
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  c.poller_ctx = ctx;
  c.cancel_poller = cancel;
}

// Each step runs only when its field is set, so a Core that was only partly started can still be
// shut down. A failed server stop is logged but does not change the exit status.
void Shutdown(Core& c, const std::function<platform::Status()>& stop_server) {
  c.logger->Info("shutting down");
  if (c.cancel_poller) c.cancel_poller();
  if (c.ops) c.ops->Stop();
  if (stop_server) {
    if (auto st = stop_server(); !st) c.logger->Error("stop failed", {Attr("error", st.error())});
  }
  if (c.cancel_background) c.cancel_background();
  if (c.stop_nix_probe) c.stop_nix_probe();
  if (c.db) (void)c.db->Close();
  std::fflush(stderr);
  // Status 1 only when ExitOnBusLoss recorded a lost connection.
  _exit(c.bus_lost ? 1 : 0);
}

void ExitOnBusLoss(Core& c, platform::bus::Connection& conn, std::string_view msg) {
  // c is captured by reference, so the Core must outlive the connection; msg is copied because the
  // view may not stay valid. bus_lost is set before the signal, so the Shutdown it leads to sees
  // it.
  conn.OnLost([&c, msg = std::string(msg)] {
    c.logger->Error(msg);
    c.bus_lost = true;
    // The stop signals are blocked in every thread and taken only by the main thread's
    // wait; one sent to the process ends that wait.
    kill(getpid(), SIGTERM);
  });
}

}  // namespace vendaro::cmd
