/*
 * Implements the lexical path helpers and the descriptor-based directory walk. walkTree opens the
 * root by path once, then a Walk recurses through dir: each directory is listed through a
 * duplicate of its descriptor, each name is lstat'ed with fstatat against the parent descriptor,
 * handed to visit, and entered with openat and O_NOFOLLOW. Every open or read failure passes
 * through handle, whose answer from on_error becomes success, the stop flag checked before each
 * next entry, or the returned error.
 */
#include "internal/adapter/xdg/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "internal/platform/fs/fs.hpp"
#include "internal/platform/fs/unique_fd.hpp"

namespace vendaro::xdg {

using platform::Error;
using platform::Status;

namespace {

// Splits on '/' and drops empty parts, so leading, trailing and doubled slashes yield nothing;
// "/s//icons" gives {"s", "icons"}. The views point into path, which must outlive them.
std::vector<std::string_view> elements(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    const size_t j = std::min(path.find('/', i), path.size());
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Reads the names of an open directory (the descriptor is taken over), sorted.
platform::Result<std::vector<std::string>> readNames(int fd, const std::string& shown) {
  // On failure fdopendir leaves fd open, so it is closed here; on success closedir closes it
  // later.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return platform::Fail(platform::SysError("open", shown, err));
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on error, and only a nonzero errno tells the two
    // apart.
    errno = 0;
    dirent* e = ::readdir(dir);
    if (e == nullptr) {
      const int err = errno;
      ::closedir(dir);
      if (err != 0) return platform::Fail(platform::SysError("readdir", shown, err));
      break;
    }
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // Byte order makes the walk and the listing independent of the filesystem's own readdir order.
  std::sort(names.begin(), names.end());
  return names;
}

// Holds references to walkTree's arguments, valid only during that call; stopped, once set by
// kStop, makes every open level return success without visiting more.
struct Walk {
  const std::string& root;
  int max_depth;
  const std::function<void(const TreeEntry&)>& visit;
  const std::function<OnError(const std::string&, const Error&)>& on_error;
  bool stopped = false;

  std::string shown(const std::string& rel) const { return rel.empty() ? root : root + "/" + rel; }

  // Walks the open directory fd (taken over) at rel ("" for the root); depth is that of its
  // entries. Everything below is reached through descriptors, so no link is ever followed.
  Status dir(int fd, const std::string& rel, int depth) {
    platform::fs::UniqueFd self(fd);
    // readNames hands its descriptor to fdopendir, which closes it, so a duplicate is listed and
    // self stays open for fstatat and openat below.
    const int listing = ::fcntl(self.Get(), F_DUPFD_CLOEXEC, 0);
    if (listing < 0) return handle(rel, platform::SysError("open", shown(rel), errno));
    auto names = readNames(listing, shown(rel));
    if (!names) return handle(rel, names.error());
    for (const std::string& name : *names) {
      if (stopped) return platform::Ok();
      TreeEntry entry;
      entry.rel = rel.empty() ? name : rel + "/" + name;
      if (::fstatat(self.Get(), name.c_str(), &entry.st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone since it was listed
        if (auto st = handle(entry.rel, platform::SysError("lstat", shown(entry.rel), errno)); !st)
          return st;
        continue;
      }
      visit(entry);
      // depth is that of these entries. With max_depth 2, "b" (depth 1) is entered, "b/1" (depth
      // 2) is entered, and "b/1/2" (depth 3) is visited only. A link is never S_ISDIR under lstat.
      if (!S_ISDIR(entry.st.st_mode) || depth > max_depth) continue;
      const int child =
          ::openat(self.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        if (auto st = handle(entry.rel, platform::SysError("open", shown(entry.rel), errno)); !st)
          return st;
        continue;
      }
      if (auto st = dir(child, entry.rel, depth + 1); !st) return st;
    }
    return platform::Ok();
  }

  Status handle(const std::string& rel, const Error& err) {
    // The root's empty relative path is reported as ".".
    switch (on_error(rel.empty() ? "." : rel, err)) {
      case OnError::kSkip:
        return platform::Ok();
      case OnError::kStop:
        stopped = true;
        return platform::Ok();
      case OnError::kFail:
        break;
    }
    return platform::Fail(err);
  }
};

}  // namespace

// "/nix/p/" and "share/icons" give "/nix/p//share/icons", which cleaning turns into
// "/nix/p/share/icons".
std::string joinPath(std::string_view a, std::string_view b) {
  std::string s(a);
  s += '/';
  s += b;
  return platform::fs::Clean(s);
}

platform::Result<std::string> relPath(std::string_view base, std::string_view target) {
  const std::string b = platform::fs::Clean(base), t = platform::fs::Clean(target);
  if ((b.front() == '/') != (t.front() == '/'))
    return platform::Fail("Rel: can't make " + t + " relative to " + b);
  auto be = elements(b), te = elements(t);
  // A cleaned "." would count as an element, so it stands for none.
  if (b == ".") be.clear();
  if (t == ".") te.clear();
  size_t common = 0;
  while (common < be.size() && common < te.size() && be[common] == te[common]) ++common;
  // A ".." left in the base names a parent that cannot be known lexically, so base "../a" and
  // target "b" fail.
  for (size_t i = common; i < be.size(); ++i)
    if (be[i] == "..") return platform::Fail("Rel: can't make " + t + " relative to " + b);
  std::string rel;
  // "/s/icons" to "/s/other": one common element, one "..", then "other", giving "../other"; to
  // "/" there are none in common, giving "../..".
  for (size_t i = common; i < be.size(); ++i) rel += rel.empty() ? ".." : "/..";
  for (size_t i = common; i < te.size(); ++i) {
    if (!rel.empty()) rel += '/';
    rel += te[i];
  }
  return rel.empty() ? std::string(".") : rel;
}

std::string withoutExt(std::string_view name) {
  const size_t dot = name.rfind('.');
  return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

std::optional<std::string> resolvePath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

std::optional<std::string> openedPath(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  // readlink does not NUL-terminate; a full buffer may be truncated, and targets not starting with
  // '/' are rejected.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf || buf[0] != '/') return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    // Only bytes below 0x20 and DEL count; bytes from 0x80 up do not.
    return u < 0x20 || u == 0x7f;
  });
}

platform::Result<std::vector<std::string>> listDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return platform::Fail(platform::SysError("open", dir, errno));
  return readNames(fd, dir);
}

bool isPermission(const Error& err) {
  const int e = err.SysErrno();
  return e == EACCES || e == EPERM;
}

Status walkTree(const std::string& root, int max_depth,
                const std::function<void(const TreeEntry&)>& visit,
                const std::function<OnError(const std::string&, const Error&)>& on_error) {
  Walk w{root, max_depth, visit, on_error};
  // The root alone is opened following links; its entries are depth 1.
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return w.handle("", platform::SysError("open", root, errno));
  return w.dir(fd, "", 1);
}

}  // namespace vendaro::xdg
