// The entry watcher's loop, one step at a time, with its timing and clock given, so that the
// tests drive it without waiting.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/adapter/xdg/xdg.hpp"
#include "internal/platform/fs/unique_fd.hpp"

namespace vendaro::xdg {

// IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE |
// IN_DELETE_SELF | IN_MOVE_SELF.
inline constexpr unsigned kWatchMask = 0xFCC;
// The most directories one watcher watches. Watches come out of a budget the kernel keeps per
// user, shared by every program of the daemon's user, and the list can grow with what other
// users create (a directory per Homebrew cask); listed directories beyond this are not
// watched.
inline constexpr size_t kMaxWatches = 1024;

struct WatchTiming {
  std::chrono::milliseconds poll{250};     // longest wait for an event
  std::chrono::milliseconds quiet{1000};   // quiet time after the last event before the action
  std::chrono::milliseconds rearm{30000};  // the directory list is asked for at least this often
};

using WatchClock = std::function<std::chrono::steady_clock::time_point()>;

// A watched directory: its watch descriptor and the directory it was when the watch was
// added.
struct WatchedDir {
  int wd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const WatchedDir&) const = default;
};

// Directory path -> its watch.
using WatchTable = std::map<std::string, WatchedDir>;

// Makes the watch table of the inotify instance fd match dirs: watches listed directories
// that are not watched yet, in list order and while the table holds fewer than kMaxWatches
// (a missing one is tried again next time; other failures and the limit are logged at debug
// level), and drops the watches of directories no longer listed. A listed
// directory that was deleted, or deleted and created again, since its watch was added has
// lost that watch in the kernel: it is forgotten and watched anew when it exists.
void refresh(int fd, WatchTable& table, const std::vector<std::string>& dirs,
             platform::Logger& logger);

class Watcher {
 public:
  Watcher(DirList dirs, std::shared_ptr<platform::Logger> logger, std::function<void()> action,
          WatchTiming timing, WatchClock now);

  // Creates the inotify instance and the first watches.
  platform::Status Open();
  // One round: waits up to the poll time for events, then runs the action when the quiet
  // time has passed since the last one, and renews the watches when they are due.
  platform::Status Step();

  const WatchTable& Table() const { return table_; }

 private:
  void renew();
  // Forgets the watches that the events in buf (n bytes of whole events) report as ended.
  void dropLostWatches(const char* buf, size_t n);

  DirList dirs_;
  std::shared_ptr<platform::Logger> logger_;
  std::function<void()> action_;
  WatchTiming timing_;
  WatchClock now_;
  platform::fs::UniqueFd fd_;
  WatchTable table_;
  bool pending_ = false;
  std::chrono::steady_clock::time_point last_event_{};
  std::chrono::steady_clock::time_point rearm_at_{};
};

}  // namespace vendaro::xdg
