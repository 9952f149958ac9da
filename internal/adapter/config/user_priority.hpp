// The user daemon's install-priority rules: the user's own "priority.toml" laid over the
// system rules while the system file allows user overrides.
#pragma once

#include <string>

#include "internal/adapter/config/paths.hpp"
#include "internal/core/service/priority_provider.hpp"
#include "pkg/vendaroapi/priority.hpp"

namespace vendaro::config {

// "priority.toml" in "velmora/vendaro" under XDG_CONFIG_HOME, else ~/.config ("home dir: %w"
// when the home directory is needed and unknown).
platform::Result<std::string> UserConfigPath(const Dirs& dirs = {});

// The user's rules and whether the file exists. A missing file gives the built-in rules and
// no error; a file that cannot be read or parsed gives empty rules and the error.
struct UserRules {
  api::Priority rules;
  bool exists = false;
};
platform::Result<UserRules> LoadUser(const Dirs& dirs = {});

// The system rules, with the user's rules merged over them when the user file exists and
// the system allows overrides. The user file's own "allow_user_override" never counts.
platform::Result<api::EffectivePriority> LoadEffective(const Dirs& dirs = {});

// Replaces the user's file whole with the rules (mode 0644, directories 0755).
platform::Status SaveUser(const api::Priority& rules, const Dirs& dirs = {});

// Removes the "<path>.tmp" a save of the user's file left when the daemon ended during it.
platform::Status RemoveUserPriorityLeftover(const Dirs& dirs = {});

// Removes the user's file; a missing file is no error.
platform::Status ResetUser(const Dirs& dirs = {});

class UserPriorityProvider : public service::PriorityProvider {
 public:
  explicit UserPriorityProvider(Dirs dirs = {}) : dirs_(std::move(dirs)) {}
  platform::Result<api::EffectivePriority> Load() override;
  // Removes the user's file whatever the system policy says.
  platform::Status Reset() override;
  // Refused with "user priority overrides disabled by system policy" when the system rules
  // do not allow user overrides; nothing is written then.
  platform::Status Save(const api::Priority& rules) override;

 private:
  Dirs dirs_;
};

}  // namespace vendaro::config
