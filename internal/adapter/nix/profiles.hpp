// Reading the Nix profile: the element list of "nix profile list --json", names and versions
// from store paths, the filters for development outputs and language package sets, and the
// profile directories the start-up code publishes desktop entries from.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/adapter/nix/nix.hpp"
#include "internal/platform/error.hpp"
#include "pkg/vendaroapi/package.hpp"

namespace vendaro::nix {

// The profile links of the scope: "/nix/var/nix/profiles" for "system"; for "user" those in
// "$XDG_STATE_HOME/nix/profiles" (else "~/.local/state/nix/profiles") followed by those in
// "/nix/var/nix/profiles/per-user/<login name>". Missing directories add nothing.
platform::Result<std::vector<std::string>> ProfileRoots(const api::Scope& scope);
// The directories whose changes mean the installed Nix applications changed; existence is
// not tested.
platform::Result<std::vector<std::string>> WatchDirs(const api::Scope& scope);

// The symbolic links in dir whose names do not end in "-link", in name order; a missing
// directory gives none.
platform::Result<std::vector<std::string>> profilesIn(const std::string& dir);

// The elements of "nix profile list --json" output ("nix profile parse" errors are the
// caller's to wrap).
platform::Result<std::vector<profileElement>> parseProfileList(std::string_view json);

bool isOutputName(std::string_view name);
bool isDevOutput(std::string_view name);

std::string parseStorePathName(std::string_view path);
std::string parseStorePathVersion(std::string_view path, std::string_view id);
std::string displayName(const profileElement& e);
// The revision at the end of a locked flake reference ("github:o/r/<rev>?x" -> "<rev>").
std::string extractRev(std::string_view text);
std::string stripLegacyPrefix(std::string_view attr);
// The id without a last "." segment that is an output name.
std::string metaAttr(std::string_view id);
bool isLibraryAttr(std::string_view attr);
bool isDevPackage(std::string_view id);
std::vector<api::SearchResult> applyLibraryFilter(std::vector<api::SearchResult> results);
// "share/applications" under every store path of the element.
std::vector<std::string> applicationDirs(const profileElement& e);

}  // namespace vendaro::nix
