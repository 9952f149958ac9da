/*
 * Gives the user daemon's entry sources, watch directories and share directory, the first two
 * drawn from one backend set built on first use.
 */
#include "cmd/vendaro-user/entries.hpp"

#include "cmd/common/entries.hpp"
#include "internal/adapter/nix/profiles.hpp"
#include "internal/platform/fs/fs.hpp"

namespace vendaro::cmd::user {

namespace {

// The user daemon has no Homebrew: only the Nix and AppImage functions are filled.
const xdg::EntryBackends& userEntryBackends() {
  // A function-local static is initialised once, thread-safely, on the first call; the publisher's
  // and the watcher's later calls share it.
  static const xdg::EntryBackends backends = [] {
    xdg::EntryBackends b;
    b.NixProfileRoots = [](const api::Scope& scope) { return nix::ProfileRoots(scope); };
    b.NixWatchDirs = [](const api::Scope& scope) { return nix::WatchDirs(scope); };
    b.AppImageExports = AppImageExports;
    return b;
  }();
  return backends;
}

}  // namespace

platform::Result<std::vector<xdg::Source>> entrySources() {
  return xdg::user::entrySources(userEntryBackends());
}

std::vector<std::string> entryWatchDirs(platform::Logger& logger) {
  return xdg::user::entryWatchDirs(userEntryBackends(), logger);
}

// With XDG_DATA_HOME unset and HOME /home/a, this gives /home/a/.local/share.
platform::Result<std::string> userShareDir() {
  return platform::fs::UserBaseDir("XDG_DATA_HOME", ".local/share");
}

}  // namespace vendaro::cmd::user
