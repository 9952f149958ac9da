// Publishing the desktop entries and icons of applications whose backend installs them where
// the desktop does not look (Homebrew, Nix, AppImage) into one share directory that it does
// search, and watching the backends' directories so that changes made outside the daemon are
// published too.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/context.hpp"
#include "internal/platform/error.hpp"
#include "internal/platform/log.hpp"
#include "internal/platform/time.hpp"
#include "pkg/vendaroapi/catalogue.hpp"
#include "pkg/vendaroapi/types.hpp"

namespace vendaro::xdg {

// One backend's desktop-entry locations.
struct Source {
  api::Backend Backend;
  std::vector<std::string> AppDirs;   // directories holding the backend's ".desktop" files
  std::vector<std::string> IconDirs;  // icon theme trees (theme/size/context/file)
  std::string BinDir;                 // the backend's programs
  // Where entry files may lie once their links are resolved, besides the AppDirs themselves
  // (a profile's entries are links into a store); an entry resolving anywhere else is not
  // published. With Roots given, an AppDir or IconDir is read only where it resolves into
  // one of them, and a root that is a link itself stands for nothing but that link.
  std::vector<std::string> Roots;
};

// A desktop-entry id that two backends provide.
struct Duplicate {
  std::string ID;       // the file name both provide
  api::Backend Winner;  // the backend whose entry got that name
  api::Backend Loser;   // the backend whose entry got a changed name
  std::string LoserID;  // the name under which the loser's entry was published
};

// An entry file (or an unreadable directory) that was not published, and why.
struct Skipped {
  std::string Path;
  std::string Reason;
};

// An entry whose file name is taken in the applications directory by a file of other
// software, which is left alone.
struct Taken {
  std::string ID;       // the entry's own file name
  std::string EntryID;  // the name under which it was published instead
};

// What one publish did.
struct Result {
  std::vector<std::string> Written;  // entry file names, in writing order
  int Icons = 0;                     // links in the icon tree
  int IconPaths = 0;                 // entries whose icon became an absolute file path
  std::vector<Duplicate> Duplicates;
  std::vector<xdg::Skipped> Skipped;
  std::vector<xdg::Taken> Taken;
};

// Bounds of what is read from the sources: an entry file, an icon file to be linked.
inline constexpr int64_t kMaxEntryBytes = 1 << 20;
inline constexpr int64_t kMaxIconBytes = 8 << 20;
// What one source may bring into a publish: its entries are held in memory and written to
// the share directory, so a backend directory filled with thousands of entries (links to
// one large file, say) must neither exhaust the daemon nor fill the disk, nor crowd out the
// entries of the other sources. The count takes every entry file listed, the bytes what is
// read and what it is rewritten to; entries beyond either are skipped.
inline constexpr size_t kMaxSourceEntries = 2048;
inline constexpr int64_t kMaxSourceEntryBytes = 16 << 20;
// The most icon links one source gets in the share directory's icon tree: each is a link
// (and maybe directories) in the share directory and a row of the record. Of one name, a
// source gets at most kMaxSourceIconsPerName: a profile with a hundred applications and a
// few full themes beside hicolor needs some ten thousand links, each name some fifty.
inline constexpr size_t kMaxSourceIcons = 65536;
inline constexpr size_t kMaxSourceIconsPerName = 256;

// Marks every published entry. It tells a reader where an entry came from; it does not make
// a file ours, since copies of an entry carry it too.
inline constexpr char kBackendKey[] = "X-Velmora-Backend";

class RecordStore;

// Writes the entries of the sources to <share_dir>/applications (an earlier source keeps an
// id that a later one provides too), links their icons into <share_dir>/icons and removes
// the entries and icon links it published before that the sources no longer provide. Only
// what the record holds as written by this publisher and unchanged since is replaced or
// removed: anything else there is another program's and left alone, an entry whose name it
// holds gets a name of its own, an icon path it holds is not linked. Before the record is
// settled by a first finished publish, an unrecorded entry carrying the backend key (or an
// icon link) that is exactly what would be written at its path is taken into the record.
// What a publish will write is recorded before anything is written. An entry or a source
// directory that cannot be read, is not readable by all users, is too large or resolves
// outside its source is skipped. No locking, no logging.
platform::Result<xdg::Result> Generate(const std::string& share_dir,
                                       const std::vector<Source>& sources, RecordStore& record);

// Removes the temporary files that a publish cut short left in <share_dir>/applications
// (".xdg-" and six random characters, regular files of this user): "remove <path>: <cause>".
platform::Status RemoveLeftovers(const std::string& share_dir);

// How long update-desktop-database may take before it is killed.
inline constexpr platform::Duration kCacheUpdateLimit = std::chrono::seconds(60);

// Runs update-desktop-database (from PATH) on <share_dir>/applications, killed after limit:
// "update-desktop-database <dir>: <error>: <output>".
platform::Status UpdateCaches(const std::string& share_dir,
                              platform::Duration limit = kCacheUpdateLimit);

// Publishes into one share directory; publishes take turns, and a duplicate query reads the
// last result without waiting for a publish under way.
class Publisher {
 public:
  Publisher(std::string share_dir, std::shared_ptr<platform::Logger> logger,
            std::shared_ptr<RecordStore> record);

  // One complete publish; failures are logged ("desktop entry publish failed") and keep the
  // previous result.
  void Publish(const std::vector<Source>& sources);
  // The duplicates of the last successful publish; nothing before the first one.
  std::optional<std::vector<api::EntryDuplicate>> LastDuplicates() const;

  const std::string& ShareDir() const { return share_dir_; }

 private:
  const std::string share_dir_;
  const std::shared_ptr<platform::Logger> logger_;
  const std::shared_ptr<RecordStore> record_;
  std::mutex publish_mu_;       // one publish at a time
  mutable std::mutex last_mu_;  // guards last_
  std::optional<xdg::Result> last_;
};

std::shared_ptr<Publisher> NewPublisher(std::string share_dir,
                                        std::shared_ptr<platform::Logger> logger,
                                        std::shared_ptr<RecordStore> record);

// The directories to watch at the moment of the call.
using DirList = std::function<std::vector<std::string>()>;

// Watches the listed directories (not recursively) with inotify and runs action on this task
// once they have been quiet for a second after a change; the list is asked for again after
// every action and every 30 s. Returns the context's error when it ends, or the error of a
// failed system call.
platform::Status Watch(const platform::Context& ctx, DirList dirs,
                       std::shared_ptr<platform::Logger> logger, std::function<void()> action);

}  // namespace vendaro::xdg
