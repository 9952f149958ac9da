#include "internal/adapter/xdg/publisher.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>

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
bool safeID(std::string_view id) {
  if (id.empty() || id.front() == '.') return false;
  return std::none_of(id.begin(), id.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

const Error& errNotRegular() {
  static const Error err("not a regular file");
  return err;
}

Status readAll(int fd, const std::string& path, std::string& out) {
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(platform::SysError("read", path, errno));
    }
    if (n == 0) return Ok();
    out.append(buf, static_cast<size_t>(n));
  }
}

// The content of an entry file, following links (profile entries are links into a store),
// but never opening anything other than a regular file: a FIFO or a device planted in a
// backend's directory must not hold up or disturb a publish.
platform::Result<std::string> readEntry(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(platform::SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(errNotRegular());
  platform::fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.Valid()) return Fail(platform::SysError("open", path, errno));
  if (::fstat(fd.Get(), &st) != 0) return Fail(platform::SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(errNotRegular());
  std::string out;
  if (auto r = readAll(fd.Get(), path, out); !r) return Fail(r.error());
  return out;
}

// Whether a file of the applications directory is one of our entries. Only regular files
// are opened, and never through a link.
platform::Result<bool> carriesBackendKey(const std::string& path) {
  platform::fs::UniqueFd fd(
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd.Valid()) return Fail(platform::SysError("open", path, errno));
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return Fail(platform::SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return false;
  std::string content;
  if (auto r = readAll(fd.Get(), path, content); !r) return Fail(r.error());
  return content.find(std::string("\n") + kBackendKey + "=") != std::string::npos;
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
        if (!S_ISDIR(e.st.st_mode) && isEntryName(baseName(e.rel)))
          out.paths.push_back(joinPath(root, e.rel));
      },
      [&](const std::string& rel, const Error& err) {
        if (isPermission(err)) {
          out.skipped.push_back({joinPath(root, rel), err.What()});
          return OnError::kSkip;
        }
        // A missing root holds no entries; a directory gone while it was walked neither.
        if (platform::IsNotExist(err)) return rel == "." ? OnError::kStop : OnError::kSkip;
        return OnError::kFail;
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
      auto ours = carriesBackendKey(path);
      if (!ours) return Fail(ours.error());
      remove = *ours;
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
  std::map<std::string, api::Backend> owner;
  std::set<std::string> written, wanted;
  std::vector<pendingEntry> pending;
  for (size_t i = 0; i < sources.size(); ++i) {
    const Source& src = sources[i];
    for (const std::string& dir : src.AppDirs) {
      auto listing = entryFiles(dir);
      if (!listing) return Fail(listing.error());
      res.Skipped.insert(res.Skipped.end(), listing->skipped.begin(), listing->skipped.end());
      for (const std::string& path : listing->paths) {
        const std::string id = baseName(path);
        if (!safeID(id)) {
          res.Skipped.push_back({path, "unsafe entry id"});
          continue;
        }
        auto own = owner.find(id);
        if (own != owner.end() && own->second == src.Backend) {
          res.Skipped.push_back({path, "id already published by this backend"});
          continue;
        }
        const bool duplicate = own != owner.end();
        const std::string out = duplicate ? suffixID(id, src.Backend) : id;

        auto content = readEntry(path);
        if (!content) {
          // A dangling or looping link and a non-file stand for no entry; any other failure
          // to read a file that is there ends the publish.
          const Error& err = content.error();
          if (!platform::IsNotExist(err) && err.SysErrno() != ELOOP &&
              !platform::Is(err, errNotRegular()))
            return Fail(err);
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
        if (duplicate) {
          res.Duplicates.push_back({id, own->second, src.Backend, out});
        } else {
          owner[id] = src.Backend;
        }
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
