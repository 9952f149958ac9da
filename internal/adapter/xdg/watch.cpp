#include "internal/adapter/xdg/watch.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <set>

namespace vendaro::xdg {

using platform::Attr;
using platform::Status;

namespace {

platform::Error sysFailure(std::string_view op, int err) {
  return platform::Error::FromErrno(std::string(op) + ": " + platform::ErrnoText(err), err);
}

}  // namespace

namespace {

// Removes the watch of the table entry it; two listed paths of one directory share its
// watch, which goes with the last of them.
WatchTable::iterator forget(int fd, WatchTable& table, WatchTable::iterator it) {
  const int wd = it->second.wd;
  it = table.erase(it);
  bool shared = false;
  for (const auto& [dir, other] : table) shared = shared || other.wd == wd;
  if (!shared) ::inotify_rm_watch(fd, wd);
  return it;
}

// Whether the directory at path is still the one the watch was added to.
bool sameDir(const std::string& path, const WatchedDir& w) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && st.st_dev == w.dev && st.st_ino == w.ino;
}

}  // namespace

void refresh(int fd, WatchTable& table, const std::vector<std::string>& dirs,
             platform::Logger& logger) {
  const std::set<std::string> listed(dirs.begin(), dirs.end());
  // Watches of directories no longer listed go first, so that their share goes to those
  // listed now.
  for (auto it = table.begin(); it != table.end();) {
    if (listed.contains(it->first)) {
      ++it;
      continue;
    }
    it = forget(fd, table, it);
  }
  bool limited = false;
  for (const std::string& dir : dirs) {
    if (auto it = table.find(dir); it != table.end()) {
      if (sameDir(dir, it->second)) continue;
      forget(fd, table, it);
    }
    if (table.size() >= kMaxWatches) {
      if (!limited)
        logger.Debug("watch limit reached", {Attr("dir", dir), Attr("limit", kMaxWatches)});
      limited = true;
      continue;
    }
    const int wd = ::inotify_add_watch(fd, dir.c_str(), kWatchMask);
    if (wd >= 0) {
      struct stat st {};
      ::stat(dir.c_str(), &st);
      table[dir] = {wd, st.st_dev, st.st_ino};
    } else if (errno != ENOENT) {
      logger.Debug("watch failed", {Attr("dir", dir), Attr("error", platform::ErrnoText(errno))});
    }
  }
}

Watcher::Watcher(DirList dirs, std::shared_ptr<platform::Logger> logger,
                 std::function<void()> action, WatchTiming timing, WatchClock now)
    : dirs_(std::move(dirs)),
      logger_(logger ? std::move(logger) : platform::Logger::Default()),
      action_(std::move(action)),
      timing_(timing),
      now_(std::move(now)) {}

void Watcher::renew() {
  std::vector<std::string> dirs;
  try {
    if (dirs_) dirs = dirs_();
  } catch (const std::exception& e) {
    logger_->Warn("watch dirs failed", {Attr("error", e.what())});
    return;
  }
  refresh(fd_.Get(), table_, dirs, *logger_);
  rearm_at_ = now_() + timing_.rearm;
}

void Watcher::dropLostWatches(const char* buf, size_t n) {
  for (size_t at = 0; at + sizeof(inotify_event) <= n;) {
    inotify_event ev;
    std::memcpy(&ev, buf + at, sizeof ev);
    at += sizeof ev + ev.len;
    // The kernel ended the watch (its directory was deleted), or the directory moved away
    // from its listed path: it is forgotten, so the next refresh watches what is there then.
    if ((ev.mask & (IN_IGNORED | IN_MOVE_SELF)) == 0) continue;
    if ((ev.mask & IN_MOVE_SELF) != 0) ::inotify_rm_watch(fd_.Get(), ev.wd);
    std::erase_if(table_, [&](const auto& entry) { return entry.second.wd == ev.wd; });
  }
}

Status Watcher::Open() {
  fd_.Reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd_.Valid()) return platform::Fail(sysFailure("inotify_init1", errno));
  renew();
  return platform::Ok();
}

Status Watcher::Step() {
  pollfd p{fd_.Get(), POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(timing_.poll.count()));
  if (ready < 0 && errno != EINTR) return platform::Fail(sysFailure("poll", errno));
  if (ready > 0 && (p.revents & POLLIN) != 0) {
    // Any event is a change, and what does not fit is read in the following rounds. The
    // kernel hands out whole events only (one always fits: a header and a name of at most
    // NAME_MAX + 1 bytes).
    alignas(inotify_event) char buf[512];
    const ssize_t n = ::read(fd_.Get(), buf, sizeof buf);
    if (n < 0 && errno != EAGAIN && errno != EINTR)
      return platform::Fail(sysFailure("read inotify", errno));
    if (n > 0) {
      last_event_ = now_();
      pending_ = true;
      dropLostWatches(buf, static_cast<size_t>(n));
    }
  }
  if (pending_ && now_() - last_event_ >= timing_.quiet) {
    try {
      if (action_) action_();
    } catch (const std::exception& e) {
      logger_->Warn("watch action failed", {Attr("error", e.what())});
    }
    renew();
    pending_ = false;
  }
  if (now_() > rearm_at_) renew();
  return platform::Ok();
}

Status Watch(const platform::Context& ctx, DirList dirs, std::shared_ptr<platform::Logger> logger,
             std::function<void()> action) {
  Watcher w(std::move(dirs), std::move(logger), std::move(action), WatchTiming{},
            [] { return std::chrono::steady_clock::now(); });
  if (auto st = w.Open(); !st) return st;
  while (!ctx.Done()) {
    if (auto st = w.Step(); !st) return st;
  }
  return platform::Fail(ctx.Err().value_or(platform::ErrCanceled()));
}

}  // namespace vendaro::xdg
