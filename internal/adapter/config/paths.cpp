/*
 * Builds the file paths of the two configuration scopes from a Dirs value. System-scope files sit
 * directly in dirs.system, so those functions cannot fail. The user scope's directory may need the
 * environment or the home directory, so those functions return a Result. Secret paths are built
 * from the scope's settings-file path, so they follow whichever scope it picks.
 */
#include "internal/adapter/config/paths.hpp"

#include "internal/platform/fs/fs.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::config {

namespace fs = platform::fs;

platform::Result<std::string> UserDir(const Dirs& dirs) {
  std::string base = dirs.user_config;
  // An empty user_config falls back to XDG_CONFIG_HOME or ~/.config through UserBaseDir, and its
  // error is returned unchanged.
  if (base.empty()) {
    auto found = fs::UserBaseDir("XDG_CONFIG_HOME", ".config");
    if (!found) return found;
    base = *found;
  }
  return fs::Join(base, "velmora/vendaro");
}

static platform::Result<std::string> InUserDir(std::string_view file, const Dirs& dirs) {
  auto dir = UserDir(dirs);
  if (!dir) return dir;
  return fs::Join(*dir, file);
}

platform::Result<std::string> UserDaemonSettingsPath(const Dirs& dirs) {
  return InUserDir("vendaro.toml", dirs);
}

platform::Result<std::string> UserAppImagePath(const Dirs& dirs) {
  return InUserDir("appimage.toml", dirs);
}

std::string SystemDaemonSettingsPath(const Dirs& dirs) {
  return fs::Join(dirs.system, "vendaro.toml");
}

std::string SystemAppImagePath(const Dirs& dirs) { return fs::Join(dirs.system, "appimage.toml"); }

std::string SystemPriorityPath(const Dirs& dirs) { return fs::Join(dirs.system, "priority.toml"); }

platform::Result<std::string> DaemonSettingsPath(const api::Scope& scope, const Dirs& dirs) {
  if (scope == api::kScopeUser) return UserDaemonSettingsPath(dirs);
  return SystemDaemonSettingsPath(dirs);
}

platform::Result<std::string> secretPath(const api::Scope& scope, std::string_view name,
                                         const Dirs& dirs) {
  // The name is checked before any path is built, so a name such as "../vendaro.toml" fails
  // without a settings path ever being resolved.
  if (!platform::SafePathComponent(name)) {
    return platform::Fail(platform::Errorf("invalid secret name {}", platform::GoQuote(name)));
  }
  auto settings = DaemonSettingsPath(scope, dirs);
  if (!settings) return settings;
  return fs::Join(fs::Join(fs::Dir(*settings), "secrets"), name);
}

}  // namespace vendaro::config
