// The long-lived objects both daemons have, and the start-up and shutdown steps that are the
// same in both but for the scope. Each daemon's own Daemon extends Core with its own parts.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/adapter/dbus/emitter.hpp"
#include "internal/adapter/storage/sqlite.hpp"
#include "internal/core/service/operations.hpp"
#include "internal/core/service/vendaro.hpp"
#include "internal/platform/bus/connection.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/error.hpp"
#include "internal/platform/log.hpp"
#include "pkg/vendaroapi/daemon_settings.hpp"

namespace vendaro::cmd {

struct Core {
  std::shared_ptr<platform::Logger> logger;
  std::shared_ptr<dbus::Emitter> emitter;
  std::shared_ptr<service::Operations> ops;
  std::shared_ptr<storage::DB> db;
  api::DaemonSettings settings;  // the start-up copy
  std::string github_token;
  std::shared_ptr<service::Vendaro> facade;
  platform::Context background = platform::Context::Background();
  std::function<void()> cancel_background;
  platform::Context poller_ctx = platform::Context::Background();
  std::function<void()> cancel_poller;
  // Ends the Nix backend's channel evaluation and waits for it, so no nix run outlives the
  // daemon.
  std::function<void()> stop_nix_probe;
  std::atomic<bool> bus_lost{false};  // the shutdown then ends with status 1
};

// Debug when the named environment variable is non-empty, else info.
platform::Level levelFromEnv(const char* name);

// Makes the default logger, at the level debug_env asks for, and logs "starting <program>".
void StartLogger(Core& c, std::string_view program, const char* debug_env);

// Caps the heap's arenas and raises the open-descriptor soft limit to the hard limit; a
// failure is logged.
void SetProcessLimits(const Core& c);

// Logs msg at error level and ends the process with status 1.
[[noreturn]] void Exit(const Core& c, std::string_view msg);
// Logs msg at error level with the error and ends the process with status 1.
[[noreturn]] void ExitWith(const Core& c, std::string_view msg, const platform::Error& err);

// The scope's state database; exits when it cannot be opened.
void OpenStateDB(Core& c, const char* scope);
// The daemon settings (defaults when they cannot be read) and the GitHub token.
void LoadSettings(Core& c, const char* scope);
// The flatpak and nix backends.
void RegisterFlatpakAndNix(Core& c, const char* scope);
// The AppImage backend, with its own settings and the GitHub token.
void RegisterAppImage(Core& c, const char* scope);
// The background context and the temp sweeper, which holds off while busy says so.
void StartBackground(Core& c, std::function<bool()> busy);
// The catalog map: its cache is loaded, its refresh runs on the background context.
void StartCatalogMap(Core& c, const char* scope);
// The context the poller runs with until shutdown.
void MakePollerContext(Core& c);

// A daemon whose bus connection is lost can no longer be reached: logs msg at error level
// and ends the wait for a stop signal, so that the ordered shutdown runs and ends with status
// 1 and the service manager starts the daemon afresh.
void ExitOnBusLoss(Core& c, platform::bus::Connection& conn, std::string_view msg);

// The ordered shutdown: poller, the operations' contexts, bus service (stop_server),
// background, state database; ends
// the process with status 0, or 1 after the bus connection was lost.
[[noreturn]] void Shutdown(Core& c, const std::function<platform::Status()>& stop_server);

}  // namespace vendaro::cmd
