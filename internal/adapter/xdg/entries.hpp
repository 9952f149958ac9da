// Where the start-up code finds the desktop-entry sources and the directories to watch, and
// the publish action and watch task it installs. The backends are reached through plain
// functions that the start-up code fills from the Homebrew, Nix and AppImage adapters; an
// empty function stands for a backend the daemon does not have, which contributes nothing.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/adapter/xdg/xdg.hpp"
#include "internal/core/port/facade.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/error.hpp"
#include "internal/platform/log.hpp"

namespace vendaro::xdg {

// The machine's Homebrew installation and its program directory, and the Homebrew user's
// own icon directory.
inline constexpr char kBrewPrefix[] = "/var/home/linuxbrew/.linuxbrew";
inline constexpr char kBrewBinDir[] = "/var/home/linuxbrew/.linuxbrew/bin";
inline constexpr char kBrewUserIcons[] = "/var/home/linuxbrew/.local/share/icons";
// Where the entries of Nix profiles lead.
inline constexpr char kNixStore[] = "/nix/store";

// The AppImage backend's export directories of one scope.
struct Exports {
  std::string Applications;
  std::string Icons;
  std::string Bin;
};

using PathList = platform::Result<std::vector<std::string>>;

// What opening Homebrew's cask files to all users did: the number of files and directories
// changed, and the failure that ended the pass, if any (the changes made before it stay).
struct RelaxedPayloads {
  int count = 0;
  platform::Status status;
};

struct EntryBackends {
  // Homebrew: opens cask files to all users, where its entries and icons lie, which
  // directories to watch.
  std::function<RelaxedPayloads()> RelaxCaskPayloads;
  std::function<PathList()> BrewEntryRoots;
  std::function<PathList()> BrewIconRoots;
  std::function<PathList()> BrewWatchDirs;
  // Nix, by scope: the profile roots and the directories to watch.
  std::function<PathList(const api::Scope&)> NixProfileRoots;
  std::function<PathList(const api::Scope&)> NixWatchDirs;
  // AppImage, by scope: the export directories.
  std::function<platform::Result<Exports>(const api::Scope&)> AppImageExports;
};

// One "nix" source per profile root: <root>/share/applications, <root>/share/icons,
// <root>/bin, entries resolving into the root or the Nix store.
std::vector<Source> nixSources(const std::vector<std::string>& roots);

// The "appimage" source of a scope; an error of the backend comes back unchanged.
platform::Result<Source> appImageSource(const EntryBackends& backends, const api::Scope& scope);

namespace system {

// The sources of the system scope in precedence order: the facade's default priority order
// (else brew, nix, appimage) followed by whichever of brew, nix and appimage it leaves out.
// The first backend error ends the discovery.
platform::Result<std::vector<Source>> entrySources(const platform::Context& ctx,
                                                   port::VendaroFacade& facade,
                                                   const EntryBackends& backends,
                                                   platform::Logger& logger);
// The Nix directories of the system scope, then the Homebrew ones.
std::vector<std::string> entryWatchDirs(const EntryBackends& backends, platform::Logger& logger);

}  // namespace system

namespace user {

// The user's Nix sources, then the AppImage source; the priority rules play no part.
platform::Result<std::vector<Source>> entrySources(const EntryBackends& backends);
// The Nix directories of the user scope.
std::vector<std::string> entryWatchDirs(const EntryBackends& backends, platform::Logger& logger);

}  // namespace user

// The publish action: discovers the sources and publishes them; a discovery failure is
// logged ("desktop entry discovery failed") and publishes nothing. Safe to call from any
// task; it never throws.
std::function<void()> PublishAction(std::shared_ptr<Publisher> publisher,
                                    std::function<platform::Result<std::vector<Source>>()> discover,
                                    std::shared_ptr<platform::Logger> logger);

// Starts the watch task: Watch with ctx, dirs and action until ctx ends; an earlier end is
// logged ("backend watch stopped"), and the task is not restarted.
void StartWatch(const platform::Context& ctx, DirList dirs,
                std::shared_ptr<platform::Logger> logger, std::function<void()> action);

}  // namespace vendaro::xdg
