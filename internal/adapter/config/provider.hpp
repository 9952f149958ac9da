// The system daemon's priority provider: the rules of the system priority file.
#pragma once

#include "internal/adapter/config/paths.hpp"
#include "internal/core/service/priority_provider.hpp"

namespace vendaro::config {

class SystemPriorityProvider : public service::PriorityProvider {
 public:
  explicit SystemPriorityProvider(Dirs dirs = {}) : dirs_(std::move(dirs)) {}
  // The system rules, SystemOverride and HasUserFile false; a failure gives the error.
  platform::Result<api::EffectivePriority> Load() override;
  // Removes the system file (a missing file is success), so the built-in rules apply again.
  platform::Status Reset() override;
  platform::Status Save(const api::Priority& rules) override;

 private:
  Dirs dirs_;
};

}  // namespace vendaro::config
