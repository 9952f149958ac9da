/*
 * Adapts the system priority file to the service's provider interface; each call forwards to the
 * file functions with the stored Dirs.
 */
#include "internal/adapter/config/provider.hpp"

#include "internal/adapter/config/priority.hpp"
#include "internal/platform/fs/fs.hpp"

namespace vendaro::config {

platform::Result<api::EffectivePriority> SystemPriorityProvider::Load() {
  auto rules = LoadSystem(dirs_);
  if (!rules) return platform::Fail(rules.error());
  api::EffectivePriority effective;
  // Only the Priority base part is assigned, so the remaining fields keep their defaults.
  static_cast<api::Priority&>(effective) = std::move(*rules);
  return effective;
}

platform::Status SystemPriorityProvider::Reset() {
  return platform::fs::RemoveIfExists(SystemPriorityPath(dirs_));
}

platform::Status SystemPriorityProvider::Save(const api::Priority& rules) {
  return SaveSystem(rules, dirs_);
}

}  // namespace vendaro::config
