// What the facade needs to persist the daemon settings and secrets.
#pragma once

#include <string>

#include "internal/platform/error.hpp"
#include "pkg/vendaroapi/daemon_settings.hpp"
#include "pkg/vendaroapi/types.hpp"

namespace vendaro::service {

class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  // Writes the settings file of the scope.
  virtual platform::Status Save(const api::Scope& scope, const api::DaemonSettings& settings) = 0;
  // Writes one secret of the scope; an empty value removes it.
  virtual platform::Status SaveSecret(const api::Scope& scope, const std::string& name,
                                      const std::string& value) = 0;
};

}  // namespace vendaro::service
