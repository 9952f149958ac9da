// The daemon settings file ("vendaro.toml"): loading with the system file first and, for the
// user scope, the user's file laid over it key by key; saving in the fixed key order.
#pragma once

#include <string>

#include "internal/adapter/config/loaded.hpp"
#include "internal/adapter/config/paths.hpp"
#include "internal/core/service/settings_store.hpp"
#include "pkg/vendaroapi/daemon_settings.hpp"

namespace vendaro::config {

// The built-in defaults, then the system file, then (scope "user") the user's file. A file
// that cannot be read or parsed stops the load with "read %s: %w" or "parse %s: %w"; the
// record holds what was applied before it.
Loaded<api::DaemonSettings> LoadDaemonSettings(const api::Scope& scope, const Dirs& dirs = {});

// Lays one file over the record: a missing file changes nothing; a broken one changes
// nothing and fails.
platform::Status mergeDaemonFile(const std::string& path, api::DaemonSettings& record);

// The file text of the settings ("marshal daemon settings: %w" for a text TOML cannot hold).
platform::Result<std::string> encodeDaemonSettings(const api::DaemonSettings& settings);

// Writes the scope's file through "<path>.tmp" with mode 0644, its directories 0755.
platform::Status SaveDaemonSettings(const api::Scope& scope, const api::DaemonSettings& settings,
                                    const Dirs& dirs = {});

// Removes the "<path>.tmp" a save of the scope's file left when the daemon ended during it.
platform::Status RemoveDaemonSettingsLeftover(const api::Scope& scope, const Dirs& dirs = {});

// The facade's settings store: the settings file and the secrets of a scope.
class DaemonSettingsStore : public service::SettingsStore {
 public:
  explicit DaemonSettingsStore(Dirs dirs = {}) : dirs_(std::move(dirs)) {}
  platform::Status Save(const api::Scope& scope, const api::DaemonSettings& settings) override;
  platform::Status SaveSecret(const api::Scope& scope, const std::string& name,
                              const std::string& value) override;

 private:
  Dirs dirs_;
};

}  // namespace vendaro::config
