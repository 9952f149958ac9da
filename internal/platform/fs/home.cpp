/*
 * Finds per-user directories from the environment: UserBaseDir returns the named variable when it
 * is set and non-empty, and otherwise joins under_home onto $HOME. An unset or empty HOME fails
 * with a "home dir" error.
 */
#include <cstdlib>

#include "internal/platform/fs/fs.hpp"

namespace vendaro::platform::fs {

Result<std::string> UserHomeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Fail("$HOME is not defined");
  return std::string(home);
}

Result<std::string> UserBaseDir(const char* var, std::string_view under_home) {
  if (const char* value = std::getenv(var); value != nullptr && *value != '\0') {
    return std::string(value);
  }
  auto home = UserHomeDir();
  if (!home) return Fail(Wrap("home dir", home.error()));
  return Join(*home, under_home);
}

}  // namespace vendaro::platform::fs
