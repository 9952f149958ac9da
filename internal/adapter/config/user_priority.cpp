/*
 * Finds the user's priority file and loads, merges, saves and removes it. Each entry point works
 * the path out again from the given directories, so a missing home directory fails each of them
 * the same way. LoadEffective reads the system rules first and merges the user's rules over them
 * only when the system allows overrides. The provider forwards Load and Reset, and checks the
 * system policy again before each Save.
 */
#include "internal/adapter/config/user_priority.hpp"

#include "internal/adapter/config/priority.hpp"
#include "internal/platform/fs/fs.hpp"

namespace vendaro::config {

using platform::Fail;

platform::Result<std::string> UserConfigPath(const Dirs& dirs) {
  auto dir = UserDir(dirs);
  if (!dir) return dir;
  return platform::fs::Join(*dir, "priority.toml");
}

platform::Result<UserRules> LoadUser(const Dirs& dirs) {
  auto path = UserConfigPath(dirs);
  if (!path) return Fail(path.error());
  auto loaded = LoadFile(*path);
  if (!loaded.status) {
    // Only a missing file is forgiven: the rules LoadFile returned with it are passed on, and
    // exists stays false.
    if (platform::IsNotExist(loaded.status.error())) return UserRules{std::move(loaded.value)};
    return Fail(loaded.status.error());
  }
  return UserRules{std::move(loaded.value), true};
}

platform::Result<api::EffectivePriority> LoadEffective(const Dirs& dirs) {
  auto system = LoadSystem(dirs);
  if (!system) return Fail(system.error());
  auto user = LoadUser(dirs);
  if (!user) return Fail(user.error());

  api::EffectivePriority effective;
  // The system rules are copied first, so a skipped or missing user file leaves exactly the system
  // rules.
  static_cast<api::Priority&>(effective) = *system;
  effective.SystemOverride = !system->AllowUserOverride;
  effective.HasUserFile = user->exists;
  if (user->exists && system->AllowUserOverride) {
    static_cast<api::Priority&>(effective) = system->Merge(user->rules);
    // Merge replaces the whole Priority part, including its allow flag, so the system's flag is
    // written back and the user's own flag never survives.
    effective.AllowUserOverride = system->AllowUserOverride;
  }
  return effective;
}

platform::Status SaveUser(const api::Priority& rules, const Dirs& dirs) {
  auto path = UserConfigPath(dirs);
  if (!path) return Fail(path.error());
  return saveFile(*path, rules);
}

platform::Status RemoveUserPriorityLeftover(const Dirs& dirs) {
  auto path = UserConfigPath(dirs);
  if (!path) return Fail(path.error());
  return platform::fs::RemoveStaleTemp(*path);
}

platform::Status ResetUser(const Dirs& dirs) {
  auto path = UserConfigPath(dirs);
  if (!path) return Fail(path.error());
  return platform::fs::RemoveIfExists(*path);
}

platform::Result<api::EffectivePriority> UserPriorityProvider::Load() {
  return LoadEffective(dirs_);
}

platform::Status UserPriorityProvider::Reset() { return ResetUser(dirs_); }

platform::Status UserPriorityProvider::Save(const api::Priority& rules) {
  auto system = LoadSystem(dirs_);
  if (!system) return Fail(system.error());
  if (!system->AllowUserOverride) {
    return Fail("user priority overrides disabled by system policy");
  }
  return SaveUser(rules, dirs_);
}

}  // namespace vendaro::config
