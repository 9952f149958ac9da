// Where the Homebrew installation keeps desktop entries and icons, for the desktop-entry
// publisher and its watcher. Nothing here needs the adapter or keeps state.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "internal/adapter/brew/layout.hpp"
#include "internal/platform/error.hpp"

namespace vendaro::brew {

// The applications directory, when it exists, then the newest version directory of every
// cask.
platform::Result<std::vector<std::string>> EntryRoots(const Layout& layout = Layout());
// The prefix's and the Homebrew user's icon directories, then "share/icons" of the newest
// version directory of every cask; existence is not tested.
platform::Result<std::vector<std::string>> IconRoots(const Layout& layout = Layout());
// The applications directory, the Caskroom, and the directory of every cask, in name order.
platform::Result<std::vector<std::string>> WatchDirs(const Layout& layout = Layout());

// One cask and its newest version, both single path components below the Caskroom.
struct caskVersion {
  std::string token;
  std::string version;
};
// The newest version of every cask, in token order; no Caskroom gives none.
platform::Result<std::vector<caskVersion>> caskVersions(const Layout& layout);
// The paths of caskVersions.
platform::Result<std::vector<std::string>> caskVersionDirs(const Layout& layout);
// The desktop-entry file names (".desktop" suffix included, sub-directories skipped) in
// <name>/<version>/share/applications below the open Cellar (<name>/share/applications for an
// empty version), in byte order. name and version are single path components. No link on the
// way is followed; a directory that cannot be opened adds nothing. More than limit names
// fail: "more than <limit> desktop entries".
platform::Result<std::vector<std::string>> formulaDesktopIDs(int cellar, const std::string& name,
                                                             const std::string& version,
                                                             std::size_t limit);

// The name of the most recently modified subdirectory of dir whose name does not begin with
// "." (the earlier in name order on equal times), or the empty text when there is none.
platform::Result<std::string> newestVersion(const std::string& dir);

}  // namespace vendaro::brew
