#include "internal/adapter/xdg/icons.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "internal/adapter/xdg/roots.hpp"
#include "internal/adapter/xdg/walk.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::xdg {

using platform::Error;
using platform::Fail;
using platform::Ok;
using platform::Status;

namespace {

// Icon trees are walked down to six directory levels below their root.
constexpr int kIconDepth = 6;

constexpr char kNotRealDir[] = "a symbolic link or no directory: its icons are not published";

std::string removeText(const std::string& path, int err) {
  return "remove " + path + ": " + platform::ErrnoText(err);
}

// Whether a file of a source's icon tree (following its links) can stand as an icon.
bool usableIcon(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxIconBytes;
}

Status makeLink(const std::string& target, const std::string& link) {
  while (::symlink(target.c_str(), link.c_str()) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    return Fail(
        Error::FromErrno("symlink " + target + " " + link + ": " + platform::ErrnoText(err), err));
  }
  return Ok();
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

platform::Result<std::optional<std::string>> blockingDir(const std::string& root,
                                                         const std::string& dir) {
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
      if (errno == ENOENT) return std::optional<std::string>();
      return Fail(platform::SysError("lstat", cur, errno));
    }
    if (!S_ISDIR(st.st_mode)) return std::optional<std::string>(cur);
  }
  return std::optional<std::string>();
}

Status ensureRealDir(const std::string& root, const std::string& dir) {
  auto blocked = blockingDir(root, dir);
  if (!blocked) return Fail(blocked.error());
  if (*blocked) return Fail(platform::Errorf("{}: {}", **blocked, kNotRealDir));
  return platform::fs::MkdirAll(dir, 0755);
}

platform::Result<IconPlan> planIcons(const std::string& share_dir,
                                     const std::vector<Source>& sources,
                                     const std::set<std::string>& wanted, Ledger& ledger) {
  const std::string root = joinPath(share_dir, "icons");
  IconPlan out;
  std::set<std::string> used, taken;
  std::map<std::string, std::string> indexes;
  // Directories of the icon tree already looked at: whether links may go below them.
  std::map<std::string, bool> dir_ok;
  const auto dirUsable = [&](const std::string& dir) -> platform::Result<bool> {
    if (auto it = dir_ok.find(dir); it != dir_ok.end()) return it->second;
    auto blocked = blockingDir(root, dir);
    if (!blocked) return Fail(blocked.error());
    bool ok = !*blocked;
    if (*blocked) {
      // Another program's link (a theme kept elsewhere) or file stands where a directory
      // belongs: it stays as it is, and so do the icons that would go below it.
      bool reported = false;
      for (const Skipped& s : out.skipped) reported = reported || s.Path == **blocked;
      if (!reported) out.skipped.push_back({**blocked, kNotRealDir});
    }
    dir_ok[dir] = ok;
    return ok;
  };
  for (const Source& s : sources) {
    // The links this source has in the plan; once its share is taken, the rest of its icons
    // are not linked (one skipped item for the directory where that happened).
    size_t linked = 0;
    // The links of each wanted name: a real set of themes has a few dozen of one name.
    std::map<std::string, size_t> of_name;
    const std::vector<std::string> roots = sourceRoots(s);
    for (const std::string& listed : s.IconDirs) {
      const auto at = sourceDir(s, roots, listed);
      if (!at) {
        if (resolvePath(listed)) out.skipped.push_back({listed, kOutside});
        continue;
      }
      const std::string& walked = *at;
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
            // A hidden name is never linked: it could be the staging path of another link.
            if (name.starts_with('.') || !wanted.contains(withoutExt(name)) ||
                out.published.contains(e.rel) || taken.contains(e.rel))
              return;
            const std::string target = joinPath(listed, e.rel), link = joinPath(root, e.rel);
            if (!usableIcon(target)) return;
            if (linked >= kMaxSourceIcons) {
              if (linked++ == kMaxSourceIcons)
                out.skipped.push_back({listed, fmt::format("more icons than a source may publish "
                                                           "({}); the rest is not linked",
                                                           kMaxSourceIcons)});
              return;
            }
            size_t& named = of_name[withoutExt(name)];
            if (named >= kMaxSourceIconsPerName) {
              if (named++ == kMaxSourceIconsPerName)
                out.skipped.push_back(
                    {listed,
                     fmt::format("more icons of the name {} than a source may publish "
                                 "({}); the rest is not linked",
                                 platform::QuoteCut(withoutExt(name)), kMaxSourceIconsPerName)});
              return;
            }
            auto usable = dirUsable(platform::fs::Dir(link));
            if (!usable) {
              failed = usable.error();
              return;
            }
            if (!*usable) {
              taken.insert(e.rel);
              return;
            }
            const std::string rel = "icons/" + e.rel;
            std::string fp = linkFingerprint(target);
            const Standing at = ledger.At(rel);
            if (!ledger.Placeable(at, fp)) {
              taken.insert(e.rel);
              out.skipped.push_back({link, "icon path taken by another file"});
              return;
            }
            if (at.kind == Standing::kNothing) {
              out.links.push_back({e.rel, target, false});
            } else if (at.fingerprint != fp) {
              // Our own link to another target: the new one is made at the staging path and
              // renamed over it. When something not ours stands there, the old link stays.
              const std::string staging = stagingPath(rel);
              if (ledger.Placeable(staging, fp)) {
                ledger.Stage(staging, fp);
                out.links.push_back({e.rel, target, true});
              } else {
                out.skipped.push_back(
                    {joinPath(share_dir, staging), "staging path taken by another file"});
                fp = at.fingerprint;
              }
            }
            out.published.insert(e.rel);
            ++linked;
            ++named;
            ledger.Claim(rel, fp);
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
    const std::string fp = linkFingerprint(index->second);
    const Standing at = ledger.At("icons/" + rel);
    // An index that is there already stays as it is; only ours is kept in the record.
    if (at.kind == Standing::kNothing) {
      out.links.push_back({rel, index->second, false});
      ledger.Claim("icons/" + rel, fp);
    } else if (at.kind == Standing::kOurs || (at.kind == Standing::kUnrecorded &&
                                              !ledger.Old().settled && at.fingerprint == fp)) {
      ledger.Claim("icons/" + rel, at.fingerprint);
    }
    out.published.insert(rel);
  }
  for (const std::string& rel : out.published)
    out.names.insert(withoutExt(platform::fs::Base(rel)));
  return out;
}

std::string stagingPath(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  const size_t at = slash == std::string::npos ? 0 : slash + 1;
  return rel.substr(0, at) + ".xdg-" + rel.substr(at);
}

Status applyIcons(const std::string& share_dir, const IconPlan& plan, const StepHook& step) {
  const std::string root = joinPath(share_dir, "icons");
  if (auto st = platform::fs::MkdirAll(root, 0755); !st) return st;
  for (const IconLink& l : plan.links) {
    const std::string link = joinPath(root, l.rel);
    if (auto st = ensureRealDir(root, platform::fs::Dir(link)); !st) return st;
    if (!l.replace) {
      if (auto st = makeLink(l.target, link); !st) return st;
      tellStep(step, "icon linked");
      continue;
    }
    // The old link stays in place until the new one is renamed over it. What stands at the
    // staging path is our own leftover of a publish cut short, or nothing.
    const std::string staging = joinPath(root, stagingPath(l.rel));
    if (::unlink(staging.c_str()) != 0 && errno != ENOENT) {
      const int err = errno;
      return Fail(Error::FromErrno(removeText(staging, err), err));
    }
    if (auto st = makeLink(l.target, staging); !st) return st;
    tellStep(step, "icon staged");
    if (::rename(staging.c_str(), link.c_str()) != 0) {
      const int err = errno;
      return Fail(Error::FromErrno(
          "rename " + staging + " " + link + ": " + platform::ErrnoText(err), err));
    }
    tellStep(step, "icon linked");
  }
  return Ok();
}

std::map<std::string, std::string> iconTable(const Source& source,
                                             const std::set<std::string>& names) {
  std::map<std::string, std::pair<std::string, int>> best;
  if (names.empty()) return {};
  std::vector<std::string> dirs = source.IconDirs;
  dirs.insert(dirs.end(), source.AppDirs.begin(), source.AppDirs.end());
  const std::vector<std::string> roots = sourceRoots(source);
  for (const std::string& listed : dirs) {
    const auto at = sourceDir(source, roots, listed);
    if (!at) continue;
    const std::string& walked = *at;
    (void)walkTree(
        walked, kIconDepth,
        [&](const TreeEntry& e) {
          if (S_ISDIR(e.st.st_mode)) return;
          const std::string name = withoutExt(platform::fs::Base(e.rel));
          if (!names.contains(name)) return;
          const int rank = iconRank(e.rel);
          if (rank < 0) return;
          if (auto it = best.find(name); it != best.end() && it->second.second <= rank) return;
          if (!usableIcon(joinPath(walked, e.rel))) return;
          // The path becomes the value of the entry's Icon line: a directory named
          // "x\nExec=..." would add lines of its own choosing to the published entry.
          std::string path = joinPath(listed, e.rel);
          if (hasControl(path)) return;
          best[name] = {std::move(path), rank};
        },
        [](const std::string&, const Error& err) {
          return isPermission(err) ? OnError::kSkip : OnError::kStop;
        });
  }
  std::map<std::string, std::string> out;
  for (auto& [name, found] : best) out[name] = std::move(found.first);
  return out;
}

std::string findIcon(const std::string& name, const Source& source) {
  auto table = iconTable(source, {name});
  auto it = table.find(name);
  return it == table.end() ? std::string() : it->second;
}

}  // namespace vendaro::xdg
