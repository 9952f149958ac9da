#include "internal/adapter/xdg/icons.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "internal/adapter/xdg/walk.hpp"
#include "internal/platform/fs/fs.hpp"

namespace vendaro::xdg {

using platform::Error;
using platform::Fail;
using platform::Ok;
using platform::Status;

namespace {

// Icon trees are walked down to six directory levels below their root; the share directory's
// own tree is ours and walked whole.
constexpr int kIconDepth = 6;
constexpr int kWholeTree = 1 << 20;

std::string removeText(const std::string& path, int err) {
  return "remove " + path + ": " + platform::ErrnoText(err);
}

// Whether target lies in one of the directories (as text: the directory itself or below it).
bool below(const std::string& target, const std::vector<std::string>& dirs) {
  for (const std::string& dir : dirs) {
    if (dir == "/") return true;
    if (target.size() >= dir.size() && target.compare(0, dir.size(), dir) == 0 &&
        (target.size() == dir.size() || target[dir.size()] == '/'))
      return true;
  }
  return false;
}

// The icon directories of the sources as listed and, when their links resolve, as resolved:
// a link of the icon tree pointing below one of them is ours.
std::vector<std::string> iconPrefixes(const std::vector<Source>& sources) {
  std::vector<std::string> prefixes;
  for (const Source& s : sources) {
    for (const std::string& dir : s.IconDirs) {
      if (dir.empty()) continue;
      prefixes.push_back(platform::fs::Clean(dir));
      if (auto resolved = resolvePath(dir)) prefixes.push_back(*resolved);
    }
  }
  return prefixes;
}

// Whether a link may be placed at path: nothing is there, or one of our links.
bool placeable(const std::string& path, const std::vector<std::string>& prefixes) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISLNK(st.st_mode)) return false;
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n >= 0 && below(std::string(buf, static_cast<size_t>(n)), prefixes);
}

// Whether a file of a source's icon tree (following its links) can stand as an icon.
bool usableIcon(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxIconBytes;
}

}  // namespace

int iconRank(std::string_view rel) {
  std::string_view ext;
  const size_t dot = rel.rfind('.');
  if (dot != std::string_view::npos && rel.find('/', dot) == std::string_view::npos)
    ext = rel.substr(dot);
  int rank;
  if (ext == ".svg") {
    rank = 10;
  } else if (ext == ".png") {
    rank = 20;
  } else if (ext == ".xpm") {
    rank = 30;
  } else {
    return -1;
  }
  const auto has = [rel](std::string_view part) {
    return rel.find(part) != std::string_view::npos;
  };
  if (has("doc/") || has("html/")) {
    rank += 10;
  } else if (has("icons/") || has("pixmaps/") || has("logo/")) {
    rank -= 5;
  }
  return rank;
}

std::string theme(std::string_view rel) {
  const size_t slash = rel.find('/');
  return std::string(slash == std::string_view::npos ? rel : rel.substr(0, slash));
}

Status ensureRealDir(const std::string& root, const std::string& dir) {
  auto rel = relPath(root, dir);
  if (!rel) return Fail(rel.error());
  if (*rel == ".." || rel->starts_with("../"))
    return Fail(platform::Errorf("refusing to create {} outside {}", dir, root));
  std::string cur = root;
  size_t i = 0;
  while (i < rel->size()) {
    size_t j = rel->find('/', i);
    if (j == std::string::npos) j = rel->size();
    const std::string_view elem = std::string_view(*rel).substr(i, j - i);
    i = j + 1;
    if (elem == ".") continue;
    cur += "/";
    cur += elem;
    struct stat st;
    if (::lstat(cur.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return Fail(platform::SysError("lstat", cur, errno));
    }
    if (S_ISLNK(st.st_mode) && ::unlink(cur.c_str()) != 0)
      return Fail(Error::FromErrno(removeText(cur, errno), errno));
  }
  return platform::fs::MkdirAll(dir, 0755);
}

Status linkIcon(const std::string& root, const std::string& target, const std::string& link) {
  if (auto st = ensureRealDir(root, platform::fs::Dir(link)); !st) return st;
  if (::remove(link.c_str()) != 0 && errno != ENOENT)
    return Fail(Error::FromErrno(removeText(link, errno), errno));
  while (::symlink(target.c_str(), link.c_str()) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    return Fail(
        Error::FromErrno("symlink " + target + " " + link + ": " + platform::ErrnoText(err), err));
  }
  return Ok();
}

Status pruneIcons(const std::string& root, const std::vector<Source>& sources,
                  const std::set<std::string>& published) {
  const std::vector<std::string> prefixes = iconPrefixes(sources);
  std::optional<Error> failed;
  auto st = walkTree(
      root, kWholeTree,
      [&](const TreeEntry& e) {
        if (failed || !S_ISLNK(e.st.st_mode) || published.contains(e.rel)) return;
        const std::string path = root + "/" + e.rel;
        char buf[4096];
        const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
        if (n < 0) {
          failed = platform::SysError("readlink", path, errno);
          return;
        }
        if (!below(std::string(buf, static_cast<size_t>(n)), prefixes)) return;
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
          failed = Error::FromErrno(removeText(path, errno), errno);
      },
      [](const std::string&, const Error& err) {
        return platform::IsNotExist(err) ? OnError::kSkip : OnError::kFail;
      });
  if (!st) return st;
  if (failed) return Fail(*failed);
  return Ok();
}

platform::Result<PublishedIcons> publishIcons(const std::string& share_dir,
                                              const std::vector<Source>& sources,
                                              const std::set<std::string>& wanted) {
  const std::string root = joinPath(share_dir, "icons");
  if (auto st = ensureRealDir(root, root); !st) return Fail(st.error());
  const std::vector<std::string> prefixes = iconPrefixes(sources);
  PublishedIcons out;
  std::set<std::string> published, used, taken;
  std::map<std::string, std::string> indexes;
  for (const Source& s : sources) {
    for (const std::string& listed : s.IconDirs) {
      const std::string walked = resolvePath(listed).value_or(listed);
      std::optional<Error> failed;
      auto st = walkTree(
          walked, kIconDepth,
          [&](const TreeEntry& e) {
            if (failed || S_ISDIR(e.st.st_mode)) return;
            const std::string name = platform::fs::Base(e.rel);
            if (name == "index.theme") {
              indexes[theme(e.rel)] = joinPath(listed, e.rel);
              return;
            }
            if (!wanted.contains(withoutExt(name)) || published.contains(e.rel) ||
                taken.contains(e.rel))
              return;
            const std::string target = joinPath(listed, e.rel), link = joinPath(root, e.rel);
            if (!usableIcon(target)) return;
            // Directories on the way are made real first, so the check sees the path itself;
            // a file of other software where a directory belongs takes the path too.
            if (auto made = ensureRealDir(root, platform::fs::Dir(link)); !made) {
              taken.insert(e.rel);
              out.skipped.push_back({link, made.error().What()});
              return;
            }
            if (!placeable(link, prefixes)) {
              taken.insert(e.rel);
              out.skipped.push_back({link, "icon path taken by another file"});
              return;
            }
            if (auto linked = linkIcon(root, target, link); !linked) {
              failed = linked.error();
              return;
            }
            published.insert(e.rel);
            used.insert(theme(e.rel));
          },
          [&](const std::string& rel, const Error& err) {
            if (platform::IsNotExist(err)) return OnError::kStop;
            // A directory that cannot be read (no permission, a file where a directory was
            // expected, a broken disk) is left out; the rest is still published.
            if (!isPermission(err)) out.skipped.push_back({joinPath(walked, rel), err.What()});
            return OnError::kSkip;
          });
      if (!st) return Fail(st.error());
      if (failed) return Fail(*failed);
    }
  }
  for (const std::string& t : used) {
    auto index = indexes.find(t);
    if (index == indexes.end()) continue;
    const std::string rel = t + "/index.theme";
    const std::string link = joinPath(root, rel);
    struct stat st;
    if (::lstat(link.c_str(), &st) != 0) {
      if (auto linked = linkIcon(root, index->second, link); !linked) return Fail(linked.error());
    }
    published.insert(rel);
  }
  if (auto st = pruneIcons(root, sources, published); !st) return Fail(st.error());
  out.links = static_cast<int>(published.size());
  for (const std::string& rel : published) out.names.insert(withoutExt(platform::fs::Base(rel)));
  return out;
}

std::string findIcon(const std::string& name, const Source& source) {
  std::vector<std::string> dirs = source.IconDirs;
  dirs.insert(dirs.end(), source.AppDirs.begin(), source.AppDirs.end());
  std::string found;
  int found_rank = -1;
  for (const std::string& listed : dirs) {
    const std::string walked = resolvePath(listed).value_or(listed);
    (void)walkTree(
        walked, kIconDepth,
        [&](const TreeEntry& e) {
          if (S_ISDIR(e.st.st_mode) || withoutExt(platform::fs::Base(e.rel)) != name) return;
          const int rank = iconRank(e.rel);
          if (rank < 0 || (!found.empty() && found_rank <= rank)) return;
          if (!usableIcon(joinPath(walked, e.rel))) return;
          // The path becomes the value of the entry's Icon line: a directory named
          // "x\nExec=..." would add lines of its own choosing to the published entry.
          std::string path = joinPath(listed, e.rel);
          if (hasControl(path)) return;
          found = std::move(path);
          found_rank = rank;
        },
        [](const std::string&, const Error& err) {
          return isPermission(err) ? OnError::kSkip : OnError::kStop;
        });
  }
  return found;
}

}  // namespace vendaro::xdg
