// Where the Homebrew, Nix and AppImage applications of this machine keep their desktop
// entries, icons and programs, for the desktop-entry publisher and the entry watcher.
#pragma once

#include "internal/adapter/xdg/entries.hpp"

namespace vendaro::cmd::system {

xdg::EntryBackends systemEntryBackends();

}  // namespace vendaro::cmd::system
