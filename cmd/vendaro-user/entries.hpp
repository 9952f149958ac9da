// Where the user's Nix and AppImage applications keep their desktop entries, icons and
// programs, for the desktop-entry publisher and the entry watcher, and where they are
// published.
#pragma once

#include <string>
#include <vector>

#include "internal/adapter/xdg/entries.hpp"
#include "internal/platform/error.hpp"
#include "internal/platform/log.hpp"

namespace vendaro::cmd::user {

// The Nix sources of the user's profiles, then the AppImage source; asked afresh on every
// publish.
platform::Result<std::vector<xdg::Source>> entrySources();
// The Nix directories of the user's profiles; a failure is logged at debug level.
std::vector<std::string> entryWatchDirs(platform::Logger& logger);
// XDG_DATA_HOME when set, else ~/.local/share ("home dir: %w").
platform::Result<std::string> userShareDir();

}  // namespace vendaro::cmd::user
