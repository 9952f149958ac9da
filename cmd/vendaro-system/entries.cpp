/*
 * Builds the system daemon's entry backends by wrapping the Homebrew, Nix and AppImage adapter
 * functions in lambdas, so each call by the publisher or watcher asks the adapters afresh.
 */
#include "cmd/vendaro-system/entries.hpp"

#include <utility>

#include "cmd/common/entries.hpp"
#include "internal/adapter/brew/entries.hpp"
#include "internal/adapter/brew/payload.hpp"
#include "internal/adapter/nix/profiles.hpp"

namespace vendaro::cmd::system {

xdg::EntryBackends systemEntryBackends() {
  xdg::EntryBackends b;
  b.RelaxCaskPayloads = [] {
    brew::RelaxResult relaxed = brew::RelaxCaskPayloads();
    // Converts the Homebrew result into the publisher's type, moving the status out of the local
    // result.
    return xdg::RelaxedPayloads{relaxed.count, std::move(relaxed.status)};
  };
  b.BrewEntryRoots = [] { return brew::EntryRoots(); };
  b.BrewIconRoots = [] { return brew::IconRoots(); };
  b.BrewWatchDirs = [] { return brew::WatchDirs(); };
  b.NixProfileRoots = [](const api::Scope& scope) { return nix::ProfileRoots(scope); };
  b.NixWatchDirs = [](const api::Scope& scope) { return nix::WatchDirs(scope); };
  b.AppImageExports = AppImageExports;
  return b;
}

}  // namespace vendaro::cmd::system
