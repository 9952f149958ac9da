// What the facade needs to load, keep and reset the install-priority rules.
#pragma once

#include "internal/platform/error.hpp"
#include "pkg/vendaroapi/priority.hpp"

namespace vendaro::service {

class PriorityProvider {
 public:
  virtual ~PriorityProvider() = default;
  // The rules in force.
  virtual platform::Result<api::EffectivePriority> Load() = 0;
  // Back to the built-in rules.
  virtual platform::Status Reset() = 0;
  // Keeps the rules for later loads.
  virtual platform::Status Save(const api::Priority& rules) = 0;
};

}  // namespace vendaro::service
