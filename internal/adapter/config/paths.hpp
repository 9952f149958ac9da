// Where the configuration files and secrets of each scope lie.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/error.hpp"
#include "pkg/vendaroapi/types.hpp"

namespace vendaro::config {

inline constexpr char kSystemDir[] = "/etc/velmora/vendaro";
// The secret in use: the GitHub token of the AppImage update providers.
inline constexpr char kGitHubTokenSecret[] = "appimage-github-token";

// The two configuration roots. The defaults are the machine's; tests point both at a
// fixture directory.
struct Dirs {
  // The system scope's directory.
  std::string system = kSystemDir;
  // The user's configuration directory; empty means XDG_CONFIG_HOME, else ~/.config.
  std::string user_config;
};

// The user scope's directory: "velmora/vendaro" under the user's configuration directory
// ("home dir: %w" when the home directory is needed and unknown).
platform::Result<std::string> UserDir(const Dirs& dirs = {});

// "vendaro.toml" of the scope; any scope but "user" is the system one.
platform::Result<std::string> DaemonSettingsPath(const api::Scope& scope, const Dirs& dirs = {});
platform::Result<std::string> UserDaemonSettingsPath(const Dirs& dirs = {});
platform::Result<std::string> UserAppImagePath(const Dirs& dirs = {});
std::string SystemDaemonSettingsPath(const Dirs& dirs = {});
std::string SystemAppImagePath(const Dirs& dirs = {});
std::string SystemPriorityPath(const Dirs& dirs = {});

// The file of one secret: "secrets/<name>" beside the scope's settings file. A name that is
// not a plain file name is refused ("invalid secret name %q").
platform::Result<std::string> secretPath(const api::Scope& scope, std::string_view name,
                                         const Dirs& dirs = {});

}  // namespace vendaro::config
