// Mirroring the icon files that published entries name from the backends' icon theme trees
// into <share>/icons as symbolic links, and finding a file for an icon that no theme has.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "internal/adapter/xdg/xdg.hpp"
#include "internal/platform/error.hpp"

namespace vendaro::xdg {

struct PublishedIcons {
  int links = 0;                 // paths linked or kept in the icon tree
  std::set<std::string> names;   // their base names without the last extension
  std::vector<Skipped> skipped;  // icon paths taken by other software, unreadable directories
};

// Links every file of the sources' icon trees whose name without its last extension is
// wanted (the first source and icon directory providing a relative path wins it), adds the
// used themes' index.theme, and removes the links into source icon trees that are no longer
// needed. A path of the icon tree that holds anything but a link into a source icon
// directory belongs to other software and is left alone; icon files that are no regular
// files or larger than kMaxIconBytes are not linked; icon directories that cannot be read
// are skipped.
platform::Result<PublishedIcons> publishIcons(const std::string& share_dir,
                                              const std::vector<Source>& sources,
                                              const std::set<std::string>& wanted);

// The best file named name (without its extension) in the source's icon directories, then
// its application directories, as an absolute path; empty when none fits. Only regular files
// of at most kMaxIconBytes count.
std::string findIcon(const std::string& name, const Source& source);

// Lower is better; negative is unusable.
int iconRank(std::string_view rel);
// The first element of a relative path.
std::string theme(std::string_view rel);

// Replaces whatever stands at link with a symbolic link to target, after making sure no
// directory between root and the link is a symbolic link.
platform::Status linkIcon(const std::string& root, const std::string& target,
                          const std::string& link);
// Creates dir below root with mode 0755, first removing every symbolic link that stands in
// for a directory on the way; refuses a dir outside root.
platform::Status ensureRealDir(const std::string& root, const std::string& dir);
// Removes the links below root that point into a source icon directory and are not in
// published (relative paths).
platform::Status pruneIcons(const std::string& root, const std::vector<Source>& sources,
                            const std::set<std::string>& published);

}  // namespace vendaro::xdg
