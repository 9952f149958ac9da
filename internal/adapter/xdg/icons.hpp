// Mirroring the icon files that published entries name from the backends' icon theme trees
// into <share>/icons as symbolic links, and finding a file for an icon that no theme has.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/adapter/xdg/record.hpp"
#include "internal/adapter/xdg/xdg.hpp"
#include "internal/platform/error.hpp"

namespace vendaro::xdg {

// One link to place.
struct IconLink {
  std::string rel;  // path below <share>/icons
  std::string target;
  bool replace = false;  // our own link with another target stands at rel
};

// The links of one publish, planned before anything is changed.
struct IconPlan {
  std::vector<IconLink> links;      // the links to place; those standing as planned are not
  std::set<std::string> published;  // paths below <share>/icons linked or kept
  std::set<std::string> names;      // their base names without the last extension
  std::vector<Skipped> skipped;     // icon paths taken by other software, unreadable directories
};

// Plans a link for every file of the sources' icon trees whose name without its last
// extension is wanted (the first source and icon directory providing a relative path wins
// it), and for the used themes' index.theme, and claims them in the ledger. Only a path where
// nothing stands or where our own unchanged link does is linked; anything else there belongs
// to other software and is left alone, and so is every icon below a directory of the icon
// tree that is a symbolic link or no directory (one skipped item for it). Icon files that are
// hidden, no regular files or larger than kMaxIconBytes are not linked; icon directories that
// cannot be read are skipped. A link that replaces our own is made at its stagingPath and
// renamed into place, so it is never missing; the staging path is staged in the ledger, and
// when something not ours stands there the old link is kept.
platform::Result<IconPlan> planIcons(const std::string& share_dir,
                                     const std::vector<Source>& sources,
                                     const std::set<std::string>& wanted, Ledger& ledger);
// Places the planned links: a new one at its path; one that replaces our own at its staging
// path first, renamed over the old one (what stands at the staging path is removed first: the
// plan found nothing there or our own leftover).
platform::Status applyIcons(const std::string& share_dir, const IconPlan& plan,
                            const StepHook& step = {});

// Where a link that replaces the one at rel is made first: a hidden name beside it, which no
// linked icon has.
std::string stagingPath(const std::string& rel);

// For each name, the best file of that name (without its extension) in the source's icon
// directories, then its application directories, as an absolute path; names that nothing fits
// are left out. One walk of the source's directories, whatever the number of names. Only
// regular files of at most kMaxIconBytes count.
std::map<std::string, std::string> iconTable(const Source& source,
                                             const std::set<std::string>& names);
// iconTable for one name; empty when none fits.
std::string findIcon(const std::string& name, const Source& source);

// Lower is better; negative is unusable.
int iconRank(std::string_view rel);
// The first element of a relative path.
std::string theme(std::string_view rel);

// The first directory from below root down to dir that is a symbolic link or no directory;
// nothing when every one is a real directory or missing. Refuses a dir outside root.
platform::Result<std::optional<std::string>> blockingDir(const std::string& root,
                                                         const std::string& dir);
// Creates dir below root with mode 0755; refused when blockingDir finds one on the way, so a
// link placed there never lands outside the tree and no link of other software is replaced.
platform::Status ensureRealDir(const std::string& root, const std::string& dir);

}  // namespace vendaro::xdg
