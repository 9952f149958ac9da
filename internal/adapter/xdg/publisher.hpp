// The steps of one publish, apart for the tests.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/adapter/xdg/record.hpp"
#include "internal/adapter/xdg/xdg.hpp"
#include "internal/platform/error.hpp"

namespace vendaro::xdg {

struct EntryListing {
  std::vector<std::string> paths;  // nearer the root first, then in byte order
  std::vector<xdg::Skipped> skipped;
};

// The ".desktop" files (links included, by their own type) in dir and down to two levels
// of directories below it. Unreadable directories are skipped and reported; a missing dir
// gives nothing.
platform::Result<EntryListing> entryFiles(const std::string& dir);

// The content of the entry file at path, following its links, but only of a regular file
// that everybody may read, no larger than kMaxEntryBytes and whose real location lies in one
// of roots (directories with their links resolved). checked is told once the file has passed
// these checks, before it is read.
platform::Result<std::string> readEntry(const std::string& path,
                                        const std::vector<std::string>& roots,
                                        const StepHook& checked = {});

// <bin_dir>/<name>, else /usr/bin/<name>: the first that is an executable file.
std::optional<std::string> binIn(const std::string& bin_dir, const std::string& name);

// "firefox.desktop" of "nix" gives "firefox-nix.desktop".
std::string suffixID(const std::string& id, const std::string& backend);
// The backend name with its first character in upper case ("nix" gives "Nix").
std::string label(const std::string& backend);

// Writes content to path through a fresh ".xdg-*" file in the same directory, mode 0644.
platform::Status writeEntry(const std::string& path, const std::string& content,
                            const StepHook& step = {});

// Removes what the old record holds and this publish no longer claims, where it still stands
// unchanged; everything else is left alone.
platform::Status pruneRecorded(const Ledger& ledger, const StepHook& step = {});

// Generate, telling step of each step that changed the share directory.
platform::Result<xdg::Result> generate(const std::string& share_dir,
                                       const std::vector<Source>& sources, RecordStore& record,
                                       const StepHook& step);

}  // namespace vendaro::xdg
