#include "cmd/vendaro-system/entries.hpp"

#include <utility>

#include "internal/adapter/appimage/paths.hpp"
#include "internal/adapter/brew/entries.hpp"
#include "internal/adapter/brew/payload.hpp"
#include "internal/adapter/nix/profiles.hpp"

namespace vendaro::cmd::system {

xdg::EntryBackends systemEntryBackends() {
  xdg::EntryBackends b;
  b.RelaxCaskPayloads = [] {
    brew::RelaxResult relaxed = brew::RelaxCaskPayloads();
    return xdg::RelaxedPayloads{relaxed.count, std::move(relaxed.status)};
  };
  b.BrewEntryRoots = [] { return brew::EntryRoots(); };
  b.BrewIconRoots = [] { return brew::IconRoots(); };
  b.BrewWatchDirs = [] { return brew::WatchDirs(); };
  b.NixProfileRoots = [](const api::Scope& scope) { return nix::ProfileRoots(scope); };
  b.NixWatchDirs = [](const api::Scope& scope) { return nix::WatchDirs(scope); };
  b.AppImageExports = [](const api::Scope& scope) -> platform::Result<xdg::Exports> {
    auto e = appimage::ExportsFor(scope);
    if (!e) return platform::Fail(e.error());
    return xdg::Exports{.Applications = e->desktopDir, .Icons = e->iconDir, .Bin = e->binDir};
  };
  return b;
}

}  // namespace vendaro::cmd::system
