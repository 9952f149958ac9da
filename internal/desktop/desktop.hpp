// Reading and rewriting freedesktop desktop-entry files in memory. Every line an operation
// does not have to change is kept exactly as it was: comments, blank lines, other groups
// and localized keys.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.hpp"

namespace vendaro::desktop {

// "no [Desktop Entry] group", "not an application entry", "exec program not in backend".
const platform::Error& ErrNoDesktopEntry();
const platform::Error& ErrNotApplication();
const platform::Error& ErrProgramNotInBackend();

struct RewriteOptions {
  // From a program name to its absolute path, or nothing when the backend has no such
  // program.
  std::function<std::optional<std::string>(const std::string& name)> FindProgram;
  // When not empty, the entry is marked "X-Velmora-Backend=<Backend>".
  std::string Backend;
  // Appended to every Name and Name[locale] of the [Desktop Entry] group.
  std::string NameSuffix;
  // Replaces every NoDisplay of the [Desktop Entry] group with "NoDisplay=true".
  bool Hide = false;
};

// The desktop-entry file names (".desktop" suffix included) in the directories, once each,
// in byte order. Directories that cannot be read add nothing; sub-directories are skipped.
std::vector<std::string> IDsIn(const std::vector<std::string>& dirs);

// The entry with its Exec and TryExec programs bound through FindProgram, marked with the
// backend, renamed and hidden as asked. All or nothing: a failure returns only the error.
platform::Result<std::string> Rewrite(std::string_view content, RewriteOptions opts);

// The Icon of the [Desktop Entry] group, or the empty text.
std::string IconName(std::string_view content);
// The content with the first Icon of the [Desktop Entry] group replaced; unchanged when
// there is none.
std::string SetIcon(std::string_view content, std::string_view icon);

}  // namespace vendaro::desktop
