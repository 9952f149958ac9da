// The install-priority rules file ("priority.toml"): "allow_user_override" and the tables
// "default", "category" and "app", each rule with "order".
#pragma once

#include <string>

#include "internal/adapter/config/loaded.hpp"
#include "internal/adapter/config/paths.hpp"
#include "pkg/vendaroapi/priority.hpp"

namespace vendaro::config {

// The rules of one file; a present file replaces the built-in rules whole. Missing: the
// built-in rules and the not-exist error. "read %s: %w" or "unmarshal %s: %w" with empty
// rules.
Loaded<api::Priority> LoadFile(const std::string& path);

// The system file's rules, or the built-in rules when it does not exist.
platform::Result<api::Priority> LoadSystem(const Dirs& dirs = {});

// The file text of the rules ("marshal toml: %w" for a text TOML cannot hold).
platform::Result<std::string> encodePriority(const api::Priority& rules);

// Writes the rules through "<path>.tmp" with mode 0644, the directories 0755.
platform::Status saveFile(const std::string& path, const api::Priority& rules);
platform::Status SaveSystem(const api::Priority& rules, const Dirs& dirs = {});
// Removes the "<path>.tmp" a save of the system file left when the daemon ended during it.
platform::Status RemoveSystemPriorityLeftover(const Dirs& dirs = {});

}  // namespace vendaro::config
