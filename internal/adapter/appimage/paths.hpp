// The directories of each scope and the checks that keep outside names inside them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/error.hpp"
#include "pkg/vendaroapi/types.hpp"

namespace vendaro::appimage {

struct scopePaths {
  std::string appsDir;
  std::string desktopDir;
  std::string iconDir;
  std::string binDir;
};

// "~" alone is home; "~/rest" is rest under home; every other path is returned unchanged.
std::string expandHome(std::string_view path, std::string_view home);

// The scope's directories: "invalid scope %q", "home dir: %w".
platform::Result<scopePaths> pathsFor(const api::Scope& scope, const std::string& storage_dir);

struct Exports {
  std::string desktopDir;
  std::string iconDir;
  std::string binDir;
};

// The exports of the scope's AppImages directory: the configured storage directory, or the
// default one when storage_dir is empty.
platform::Result<Exports> ExportsFor(const api::Scope& scope, const std::string& storage_dir = "");

// ASCII letters in lower case, every other byte as it is.
std::string lowerASCII(std::string_view s);

// An install name is one file name: not empty, ".", "..", no "/", no leading ".", no NUL or
// other control characters.
bool validInstallName(std::string_view name);

// The name of a size directory of an icon theme, written anew from what it says: "NxN",
// "NxN@S", "scalable" or "symbolic". Any other name is no size directory.
std::optional<std::string> iconSizeName(std::string_view name);

// Whether path, as written, is a clean path strictly below dir.
bool belowDir(const std::string& dir, const std::string& path);

}  // namespace vendaro::appimage
