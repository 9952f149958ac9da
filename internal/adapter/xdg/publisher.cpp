#include "internal/adapter/xdg/publisher.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>
#include <optional>

#include "internal/adapter/xdg/icons.hpp"
#include "internal/adapter/xdg/walk.hpp"
#include "internal/desktop/desktop.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/fs/unique_fd.hpp"

namespace vendaro::xdg {

using platform::Error;
using platform::Fail;
using platform::Ok;
using platform::Status;

namespace {

constexpr std::string_view kSuffix = ".desktop";
// Entry files are found in the application directory and two levels of directories below.
constexpr int kEntryDepth = 2;

bool isEntryName(std::string_view name) { return name.ends_with(kSuffix); }

size_t slashes(std::string_view s) {
  return static_cast<size_t>(std::count(s.begin(), s.end(), '/'));
}

// An id from a backend's files becomes a file name of the applications directory: hidden
// names and control characters are refused.
bool safeID(std::string_view id) { return !id.empty() && id.front() != '.' && !hasControl(id); }

const Error& errNotRegular() {
  static const Error err("not a regular file");
  return err;
}

// Reads at most limit bytes of fd; more gives a "larger than" error.
Status readAll(int fd, const std::string& path, int64_t limit, std::string& out) {
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(platform::SysError("read", path, errno));
    }
    if (n == 0) return Ok();
    if (static_cast<int64_t>(out.size()) + n > limit)
      return Fail(platform::Errorf("larger than {} bytes", limit));
    out.append(buf, static_cast<size_t>(n));
  }
}

// Whether path lies in one of the directories (the directory itself or below it).
bool within(const std::string& path, const std::vector<std::string>& dirs) {
  for (const std::string& dir : dirs) {
    if (dir == "/" || path == dir || (path.starts_with(dir) && path[dir.size()] == '/'))
      return true;
  }
  return false;
}

// The resolved directories an entry of the source may lie in.
std::vector<std::string> entryRoots(const Source& src) {
  std::vector<std::string> out;
  for (const auto* list : {&src.AppDirs, &src.Roots}) {
    for (const std::string& dir : *list) {
      if (auto resolved = resolvePath(dir)) out.push_back(std::move(*resolved));
    }
  }
  return out;
}

// The content of an entry file, following links (profile entries are links into a store),
// but only of a regular file that everybody may read, no larger than an entry can be, and
// lying in one of roots once resolved: what is published is readable by every user, so a
// private file must not become public through it. Nothing but a regular file is opened, so
// a FIFO or a device planted in a backend's directory neither holds up nor disturbs a
// publish.
platform::Result<std::string> readEntry(const std::string& path,
                                        const std::vector<std::string>& roots) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(platform::SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(errNotRegular());
  const auto resolved = resolvePath(path);
  if (!resolved || !within(*resolved, roots)) return Fail("outside the backend's directories");
  platform::fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.Valid()) return Fail(platform::SysError("open", path, errno));
  if (::fstat(fd.Get(), &st) != 0) return Fail(platform::SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(errNotRegular());
  if ((st.st_mode & S_IROTH) == 0) return Fail("not readable by all users");
  if (st.st_size > kMaxEntryBytes)
    return Fail(platform::Errorf("larger than {} bytes", kMaxEntryBytes));
  std::string out;
  if (auto r = readAll(fd.Get(), path, kMaxEntryBytes, out); !r) return Fail(r.error());
  return out;
}

// Whether a file of the applications directory is one of our entries: a regular file, not
// reached through a link, no larger than an entry, that holds the backend key. A file that
// cannot be read is not ours.
bool carriesBackendKey(const std::string& path) {
  platform::fs::UniqueFd fd(
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd.Valid()) return false;
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxEntryBytes)
    return false;
  std::string content;
  if (!readAll(fd.Get(), path, kMaxEntryBytes, content)) return false;
  return content.find(std::string("\n") + kBackendKey + "=") != std::string::npos;
}

// Whether something that this publisher did not write stands at path: anything but nothing,
// a dangling link (pruning would remove it) or one of our entries.
bool foreignAt(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno != ENOENT;
  if (S_ISLNK(st.st_mode)) {
    struct stat target;
    return !(::stat(path.c_str(), &target) != 0 && errno == ENOENT);
  }
  return !carriesBackendKey(path);
}

// firefox-nix.desktop, else firefox-nix-2.desktop, ...: the first name that nothing of this
// run and no file of other software holds.
std::optional<std::string> freeName(const std::string& apps, const std::string& id,
                                    const std::string& backend,
                                    const std::map<std::string, api::Backend>& writer) {
  const std::string first = suffixID(id, backend);
  const std::string stem = first.substr(0, first.size() - kSuffix.size());
  constexpr int kTries = 100;
  for (int n = 1; n <= kTries; ++n) {
    const std::string name = n == 1 ? first : stem + "-" + std::to_string(n) + std::string(kSuffix);
    if (!writer.contains(name) && !foreignAt(joinPath(apps, name))) return name;
  }
  return std::nullopt;
}

struct pendingEntry {
  std::string id;  // output file name
  std::string data;
  size_t source;
  std::string icon;
};

bool absoluteOrEmpty(const std::string& icon) { return icon.empty() || icon.front() == '/'; }

}  // namespace

platform::Result<EntryListing> entryFiles(const std::string& dir) {
  const std::string root = resolvePath(dir).value_or(dir);
  EntryListing out;
  auto st = walkTree(
      root, kEntryDepth,
      [&](const TreeEntry& e) {
        if (!S_ISDIR(e.st.st_mode) && isEntryName(platform::fs::Base(e.rel)))
          out.paths.push_back(joinPath(root, e.rel));
      },
      [&](const std::string& rel, const Error& err) {
        // A missing root holds no entries; a directory gone while it was walked neither.
        if (platform::IsNotExist(err)) return rel == "." ? OnError::kStop : OnError::kSkip;
        // Anything else that cannot be listed (no permission, a root that is a file, a
        // broken disk) is skipped and reported; the rest is still published.
        out.skipped.push_back({joinPath(root, rel), err.What()});
        return OnError::kSkip;
      });
  if (!st) return Fail(st.error());
  std::stable_sort(out.paths.begin(), out.paths.end(),
                   [](const std::string& a, const std::string& b) {
                     const size_t sa = slashes(a), sb = slashes(b);
                     return sa != sb ? sa < sb : a < b;
                   });
  return out;
}

std::optional<std::string> binIn(const std::string& bin_dir, const std::string& name) {
  for (const std::string& dir : {bin_dir, std::string("/usr/bin")}) {
    if (dir.empty()) continue;
    const std::string path = joinPath(dir, name);
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0)
      return path;
  }
  return std::nullopt;
}

std::string suffixID(const std::string& id, const std::string& backend) {
  std::string_view stem = id;
  if (stem.ends_with(kSuffix)) stem.remove_suffix(kSuffix.size());
  return std::string(stem) + "-" + backend + std::string(kSuffix);
}

std::string label(const std::string& backend) {
  std::string out = backend;
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

Status writeEntry(const std::string& path, const std::string& content) {
  std::string tmp = platform::fs::Dir(path) + "/.xdg-XXXXXX";
  const int raw = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (raw < 0) return Fail(platform::SysError("open", tmp, errno));
  platform::fs::UniqueFd fd(raw);
  Status st = Ok();
  std::string_view rest = content;
  while (st && !rest.empty()) {
    const ssize_t n = ::write(fd.Get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno != EINTR) st = Fail(platform::SysError("write", tmp, errno));
      continue;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // The mode goes through the descriptor: exactly 0644 whatever the umask, and never onto
  // something swapped in under the temporary name.
  if (st && ::fchmod(fd.Get(), 0644) != 0) st = Fail(platform::SysError("chmod", tmp, errno));
  if (st && ::close(fd.Release()) != 0) st = Fail(platform::SysError("close", tmp, errno));
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    st =
        Fail(Error::FromErrno("rename " + tmp + " " + path + ": " + platform::ErrnoText(err), err));
  }
  if (!st) ::unlink(tmp.c_str());
  return st;
}

Status prune(const std::string& apps_dir, const std::set<std::string>& written) {
  auto listed = listDir(apps_dir);
  if (!listed) return Fail(listed.error());
  std::vector<std::string> names;
  for (std::string& name : *listed)
    if (isEntryName(name) && !written.contains(name)) names.push_back(std::move(name));
  for (const std::string& name : names) {
    const std::string path = apps_dir + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return Fail(platform::SysError("lstat", path, errno));
    }
    bool remove = false;
    if (S_ISLNK(st.st_mode)) {
      struct stat target;
      remove = ::stat(path.c_str(), &target) != 0 && errno == ENOENT;
    } else if (S_ISREG(st.st_mode)) {
      remove = carriesBackendKey(path);
    }
    if (remove && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
      const int err = errno;
      return Fail(Error::FromErrno("remove " + path + ": " + platform::ErrnoText(err), err));
    }
  }
  return Ok();
}

platform::Result<xdg::Result> Generate(const std::string& share_dir,
                                       const std::vector<Source>& sources) {
  const std::string apps = joinPath(share_dir, "applications");
  if (auto st = platform::fs::MkdirAll(apps, 0755); !st) return Fail(st.error());

  xdg::Result res;
  // owner: id -> the backend that published it under that name; writer: output name -> the
  // backend whose entry got it.
  std::map<std::string, api::Backend> owner, writer;
  std::set<std::string> written, wanted;
  std::vector<pendingEntry> pending;
  for (size_t i = 0; i < sources.size(); ++i) {
    const Source& src = sources[i];
    const std::vector<std::string> roots = entryRoots(src);
    for (const std::string& dir : src.AppDirs) {
      auto listing = entryFiles(dir);
      if (!listing) return Fail(listing.error());
      res.Skipped.insert(res.Skipped.end(), listing->skipped.begin(), listing->skipped.end());
      for (const std::string& path : listing->paths) {
        const std::string id = platform::fs::Base(path);
        if (!safeID(id)) {
          res.Skipped.push_back({path, "unsafe entry id"});
          continue;
        }
        auto own = owner.find(id);
        if (own != owner.end() && own->second == src.Backend) {
          res.Skipped.push_back({path, "id already published by this backend"});
          continue;
        }
        // The name is held by another backend's entry, by another entry's changed name, or
        // by a file of other software.
        std::optional<api::Backend> winner;
        if (own != owner.end()) {
          winner = own->second;
        } else if (auto w = writer.find(id); w != writer.end()) {
          winner = w->second;
        }
        const bool taken = !winner && foreignAt(joinPath(apps, id));
        const bool duplicate = winner || taken;
        std::string out = id;
        if (duplicate) {
          auto name = freeName(apps, id, src.Backend, writer);
          if (!name) {
            res.Skipped.push_back({path, "no free entry name"});
            continue;
          }
          out = std::move(*name);
        }

        auto content = readEntry(path, roots);
        if (!content) {
          res.Skipped.push_back({path, content.error().What()});
          continue;
        }
        desktop::RewriteOptions opts;
        opts.FindProgram = [bin = src.BinDir](const std::string& name) { return binIn(bin, name); };
        opts.Backend = src.Backend;
        opts.NameSuffix = duplicate ? " (" + label(src.Backend) + ")" : "";
        auto rewritten = desktop::Rewrite(*content, std::move(opts));
        if (!rewritten) {
          res.Skipped.push_back({path, rewritten.error().What()});
          continue;
        }
        if (winner) {
          res.Duplicates.push_back({id, *winner, src.Backend, out});
        } else if (taken) {
          res.Taken.push_back({id, out});
        } else {
          owner[id] = src.Backend;
        }
        writer[out] = src.Backend;
        std::string icon = desktop::IconName(*rewritten);
        if (!absoluteOrEmpty(icon)) wanted.insert(icon);
        pending.push_back({out, std::move(*rewritten), i, std::move(icon)});
        written.insert(out);
        res.Written.push_back(out);
      }
    }
  }

  auto icons = publishIcons(share_dir, sources, wanted);
  if (!icons) return Fail(icons.error());
  res.Icons = icons->links;
  res.Skipped.insert(res.Skipped.end(), icons->skipped.begin(), icons->skipped.end());

  for (pendingEntry& p : pending) {
    if (!absoluteOrEmpty(p.icon) && !icons->names.contains(p.icon)) {
      const std::string file = findIcon(p.icon, sources[p.source]);
      if (!file.empty()) {
        p.data = desktop::SetIcon(p.data, file);
        ++res.IconPaths;
      }
    }
    if (auto st = writeEntry(joinPath(apps, p.id), p.data); !st) return Fail(st.error());
  }
  if (auto st = prune(apps, written); !st) return Fail(st.error());
  return res;
}

}  // namespace vendaro::xdg
