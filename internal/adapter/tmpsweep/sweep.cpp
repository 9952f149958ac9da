#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "internal/adapter/tmpsweep/tmpsweep.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/fs/unique_fd.hpp"

namespace vendaro::tmpsweep {
namespace {

namespace fs = platform::fs;
using platform::Time;

Time Now(const Options& opts) { return opts.now ? opts.now() : Time::Now(); }

std::string TmpDir(const Options& opts) {
  if (opts.tmpdir) return opts.tmpdir();
  const char* env = std::getenv("TMPDIR");
  return env != nullptr ? env : "";
}

// Both paths on one mount: the mount ids when the kernel reports them, else the devices.
bool SameMount(const std::string& a, const std::string& b) {
  struct statx sa, sb;
  if (::statx(AT_FDCWD, a.c_str(), 0, STATX_MNT_ID, &sa) != 0 ||
      ::statx(AT_FDCWD, b.c_str(), 0, STATX_MNT_ID, &sb) != 0) {
    return false;
  }
  if ((sa.stx_mask & sb.stx_mask & STATX_MNT_ID) != 0) return sa.stx_mnt_id == sb.stx_mnt_id;
  return sa.stx_dev_major == sb.stx_dev_major && sa.stx_dev_minor == sb.stx_dev_minor;
}

bool Old(const struct stat& st, Time now, platform::Duration max_age) {
  return now.Sub(Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)) >= max_age;
}

// A directory is old when it and everything below it are old. What cannot be read, a tree
// that reaches into another file system and one deeper than a removal goes are kept: the walk
// holds a descriptor per level, and whoever can write here can nest directories without end.
bool TreeOld(int dirfd, const std::string& name, dev_t dev, Time now, platform::Duration max_age) {
  bool old = true;
  const auto walked = fs::WalkAt(dirfd, name, [&](const fs::WalkEntry& e) {
    const auto depth = std::count(e.path.begin(), e.path.end(), '/') + 1;
    old = depth < fs::kMaxRemoveDepth && e.st.st_dev == dev && Old(e.st, now, max_age);
    return old;
  });
  return walked && old;
}

std::vector<std::string> List(int dirfd) {
  std::vector<std::string> names;
  const int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return names;
  DIR* dir = ::fdopendir(dup);
  if (dir == nullptr) {
    ::close(dup);
    return names;
  }
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

}  // namespace

void sweep(const std::string& dir, platform::Logger* logger, const Options& opts) {
  fs::UniqueFd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirfd.Valid()) return;
  struct stat top;
  if (::fstat(dirfd.Get(), &top) != 0) return;
  const Time now = Now(opts);
  unsigned long removed = 0;
  for (const std::string& name : List(dirfd.Get())) {
    struct stat st;
    if (::fstatat(dirfd.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!Old(st, now, opts.max_age)) continue;
    if (S_ISDIR(st.st_mode) &&
        (st.st_dev != top.st_dev || !TreeOld(dirfd.Get(), name, top.st_dev, now, opts.max_age))) {
      continue;
    }
    if (auto gone = fs::RemoveAllAt(dirfd.Get(), name); !gone) {
      if (logger != nullptr) logger->Warn("tmp sweep", {{"entry", name}, {"error", gone.error()}});
      continue;
    }
    ++removed;
  }
  if (removed > 0 && logger != nullptr) logger->Info("swept private tmp", {{"removed", removed}});
}

void Sweep(const std::shared_ptr<platform::Logger>& logger, const Options& opts) {
  if (!isPrivate(opts)) return;
  std::string dir = TmpDir(opts);
  if (dir.empty()) dir = opts.tmp;
  // TMPDIR may name any directory; only one on the private mount is ours to clean.
  if (dir != opts.tmp && !SameMount(dir, opts.tmp)) return;
  sweep(dir, logger.get(), opts);
}

}  // namespace vendaro::tmpsweep
