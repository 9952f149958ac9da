/*
 * Finds what a Homebrew installation holds for desktop publishing: the directories to scan for
 * desktop entries and icons, the directories to watch, and one formula's desktop files. readDir
 * lists a directory with lstat data in name order. caskTokens, newestVersion and caskVersions
 * build on it to pick each cask's newest version directory, which caskVersionDirs turns into paths
 * for EntryRoots and IconRoots. formulaDesktopIDs instead walks open descriptors down from the
 * Cellar. Every call reads the file system afresh.
 */
#include "internal/adapter/brew/entries.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/adapter/brew/tree.hpp"

namespace vendaro::brew {

using platform::Fail;

namespace {

struct dirEntry {
  std::string name;
  struct stat st;  // of the entry itself, links not followed
};

// The entries of dir in name order.
platform::Result<std::vector<dirEntry>> readDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(platform::SysError("open", dir, errno));
  std::vector<dirEntry> entries;
  platform::Status result = platform::Ok();
  for (;;) {
    // readdir returns null both at the end and on error; clearing errno first is the only way to
    // tell the two apart.
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) result = Fail(platform::SysError("readdir", dir, errno));
      break;
    }
    dirEntry entry;
    entry.name = e->d_name;
    if (entry.name == "." || entry.name == "..") continue;
    // The stat is taken relative to the open directory without following links, so a link to a
    // directory reports as a link and is never taken for a cask or version.
    if (::fstatat(::dirfd(d), e->d_name, &entry.st, AT_SYMLINK_NOFOLLOW) != 0) {
      result = Fail(platform::SysError("lstat", dir + "/" + entry.name, errno));
      break;
    }
    entries.push_back(std::move(entry));
  }
  ::closedir(d);
  if (!result) return Fail(result.error());
  // std::string comparison orders by bytes, so "1.5" comes before "2.0" and "Zed" before "alpha";
  // newestVersion's tie rule rests on this order.
  std::sort(entries.begin(), entries.end(),
            [](const dirEntry& a, const dirEntry& b) { return a.name < b.name; });
  return entries;
}

bool newer(const struct timespec& a, const struct timespec& b) {
  // Seconds decide first, nanoseconds only when the seconds are equal; equal times are not newer.
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// The cask directories below the Caskroom (none when it does not exist).
platform::Result<std::vector<std::string>> caskTokens(const Layout& layout) {
  auto entries = readDir(layout.Caskroom());
  if (!entries) {
    // A missing Caskroom means no casks; any other failure, such as a Caskroom that is a file, is
    // passed on.
    if (platform::IsNotExist(entries.error())) return std::vector<std::string>{};
    return Fail(entries.error());
  }
  std::vector<std::string> tokens;
  for (const auto& e : *entries) {
    if (S_ISDIR(e.st.st_mode)) tokens.push_back(e.name);
  }
  return tokens;
}

// The desktop-entry file names in the open directory fd, in byte order; more than limit fail.
platform::Result<std::vector<std::string>> desktopIDsIn(int fd, std::size_t limit) {
  std::vector<std::string> ids;
  // closedir closes the descriptor the stream was opened on, so a close-on-exec duplicate is
  // listed and the caller's fd stays open.
  const int list_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  // A failure to duplicate or to open the listing gives no names rather than an error.
  if (list_fd < 0) return ids;
  DIR* d = ::fdopendir(list_fd);
  if (d == nullptr) {
    ::close(list_fd);
    return ids;
  }
  while (dirent* e = ::readdir(d)) {
    // Checked before each entry, so at most limit+1 names are kept. With limit 2, a third .desktop
    // name ends the loop and leads to the failure below.
    if (ids.size() > limit) break;
    const std::string_view name = e->d_name;
    if (!name.ends_with(".desktop")) continue;
    struct stat st;
    // An entry whose type the file system does not report is looked up without following links; a
    // failed lookup counts as not a directory.
    const bool is_dir =
        e->d_type == DT_DIR ||
        (e->d_type == DT_UNKNOWN && ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISDIR(st.st_mode));
    if (!is_dir) ids.emplace_back(name);
  }
  ::closedir(d);
  if (ids.size() > limit) return Fail(platform::Errorf("more than {} desktop entries", limit));
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

platform::Result<std::vector<std::string>> formulaDesktopIDs(int cellar, const std::string& name,
                                                             const std::string& version,
                                                             std::size_t limit) {
  std::vector<std::string> parts = {name};
  if (!version.empty()) parts.push_back(version);
  parts.insert(parts.end(), {"share", "applications"});
  platform::fs::UniqueFd dir;
  for (const auto& part : parts) {
    platform::fs::UniqueFd next;
    // Each component opens relative to the previous directory, the first relative to cellar. Any
    // step that fails gives an empty list, not an error.
    if (!openDirAt(dir.Valid() ? dir.Get() : cellar, part, part, next)) {
      return std::vector<std::string>{};
    }
    dir = std::move(next);
  }
  return desktopIDsIn(dir.Get(), limit);
}

platform::Result<std::string> newestVersion(const std::string& dir) {
  auto entries = readDir(dir);
  if (!entries) return Fail(entries.error());
  const dirEntry* best = nullptr;
  for (const auto& e : *entries) {
    if (!S_ISDIR(e.st.st_mode) || e.name.starts_with(".")) continue;
    // best points into entries, which stays unchanged until the return. Replacing only on a
    // strictly newer time while walking in name order keeps the earliest name on a tie.
    if (best == nullptr || newer(e.st.st_mtim, best->st.st_mtim)) best = &e;
  }
  return best == nullptr ? std::string() : best->name;
}

platform::Result<std::vector<caskVersion>> caskVersions(const Layout& layout) {
  auto tokens = caskTokens(layout);
  if (!tokens) return Fail(tokens.error());
  std::vector<caskVersion> casks;
  for (const auto& token : *tokens) {
    auto version = newestVersion(layout.Caskroom() + "/" + token);
    if (!version) return Fail(version.error());
    // A cask with no version directory is left out, but a failing cask directory fails the whole
    // list.
    if (!version->empty()) casks.push_back({token, *version});
  }
  return casks;
}

platform::Result<std::vector<std::string>> caskVersionDirs(const Layout& layout) {
  auto casks = caskVersions(layout);
  if (!casks) return Fail(casks.error());
  std::vector<std::string> dirs;
  for (const auto& c : *casks) dirs.push_back(layout.Caskroom() + "/" + c.token + "/" + c.version);
  return dirs;
}

platform::Result<std::vector<std::string>> EntryRoots(const Layout& layout) {
  std::vector<std::string> roots;
  const std::string apps = layout.Applications();
  struct stat st;
  // Any existing path is listed; only ENOENT leaves it out silently.
  if (::stat(apps.c_str(), &st) == 0) {
    roots.push_back(apps);
  } else if (errno != ENOENT) {
    return Fail(platform::SysError("stat", apps, errno));
  }
  auto casks = caskVersionDirs(layout);
  if (!casks) return Fail(casks.error());
  roots.insert(roots.end(), casks->begin(), casks->end());
  return roots;
}

platform::Result<std::vector<std::string>> IconRoots(const Layout& layout) {
  auto casks = caskVersionDirs(layout);
  if (!casks) return Fail(casks.error());
  std::vector<std::string> roots = {layout.Prefix() + "/share/icons",
                                    layout.home + "/.local/share/icons"};
  for (const auto& dir : *casks) roots.push_back(dir + "/share/icons");
  return roots;
}

platform::Result<std::vector<std::string>> WatchDirs(const Layout& layout) {
  auto tokens = caskTokens(layout);
  if (!tokens) return Fail(tokens.error());
  // Both are listed even when absent; every cask directory follows, including casks that have no
  // version yet.
  std::vector<std::string> dirs = {layout.Applications(), layout.Caskroom()};
  for (const auto& token : *tokens) dirs.push_back(layout.Caskroom() + "/" + token);
  return dirs;
}

}  // namespace vendaro::brew
