// In-memory index of the AppStream catalogues that Flatpak keeps for the remotes of one
// installation: display data, remotes, replacements, add-ons and categories.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/adapter/appstream/component.hpp"
#include "internal/platform/error.hpp"
#include "internal/platform/log.hpp"
#include "pkg/vendaroapi/types.hpp"

namespace vendaro::appstream {

// Display data of one indexed application, made fresh for every query.
struct Enriched {
  std::string Name;
  std::string Summary;
  std::string Description;
  std::string IconURL;
  std::optional<std::map<int64_t, std::string>> IconURLs;
  std::string Homepage;
  std::string License;
  std::string Remote;
  std::optional<api::AppStream> AppStream;
};

struct remoteIndex {
  std::string name;
  std::string poolPath;     // the catalogue file
  std::string iconBaseDir;  // the remote's cached icons, by size
};

// "/var/lib/flatpak" for "system"; otherwise "$XDG_DATA_HOME/flatpak" or
// "~/.local/share/flatpak".
platform::Result<std::string> FlatpakBaseDir(const api::Scope& scope);

struct FlatpakIndexOptions {
  // The installation directory; empty for FlatpakBaseDir(scope).
  std::string base_dir{};
  // Texts are chosen for these locales when the catalogues load.
  Locales locales = PreferredLocales();
  // Where the compiled index is kept between runs; empty for none. A load reads it when it
  // was compiled from the same catalogue files (device, inode, size, modification and
  // change times), icon directories and locales in this format, and compiles and writes it
  // anew otherwise.
  std::string cache_path{};
  // Failures to write the cache, catalogues skipped and components cut to their bounds are
  // logged here; null for the default logger.
  std::shared_ptr<platform::Logger> logger{};
};

// The compiled index's file name in the daemon's state directory.
inline constexpr char kIndexCacheFile[] = "flatpak-catalogue.index";

// What the cache key holds of one file or directory: device, inode, size, and modification
// and change times to the nanosecond. A catalogue rewritten in place with its modification
// time set back still has a new change time.
std::string fileIdentity(const struct stat& st);

// Removes the temporary file an interrupted write of the cache at path left behind.
platform::Status RemoveIndexCacheLeftover(const std::string& path);

// What search needs to rank a hit before its display data is decoded.
struct SearchText {
  std::string Name;
  std::string Summary;
  std::vector<std::string> Keywords;  // only when the application has an AppStream block
  bool HasAppStream = false;
};

class CompiledIndex;
class CompiledIndexBuilder;
struct CompiledBlock;
class IconListing;

// Safe for concurrent use. Loads on the first query; Refresh reloads. A load compiles the
// catalogues into one block (or maps the one compiled before) and swaps it in whole, so
// queries meanwhile answer from the previous one; only queries before the first load
// completes wait for it. Queries read the block in place. A block compiled anew is written
// to the cache behind the query that asked for it; the next load, and the destructor, wait
// for that write.
class FlatpakIndex {
 public:
  explicit FlatpakIndex(api::Scope scope, FlatpakIndexOptions options = {});
  ~FlatpakIndex();
  FlatpakIndex(const FlatpakIndex&) = delete;
  FlatpakIndex& operator=(const FlatpakIndex&) = delete;

  // Reloads; fails only when the remotes cannot be listed, keeping the previous content.
  platform::Status Refresh();

  std::optional<Enriched> Lookup(std::string_view app_id) const;
  // The texts a search ranks by, without decoding the display data; none when not indexed.
  std::optional<SearchText> SearchTextOf(std::string_view app_id) const;
  bool Superseded(std::string_view app_id) const;
  int64_t AddonCount(std::string_view app_id) const;
  std::vector<std::string> AddonIDs(std::string_view app_id) const;
  std::vector<std::string> AddonBranches(std::string_view addon_id) const;
  // The release version the catalogue gives for the add-on in that branch, or empty.
  std::string AddonVersion(std::string_view addon_id, std::string_view branch) const;
  // The add-ons of app_id that are themselves indexed.
  std::map<std::string, Enriched> AddonsOf(std::string_view app_id) const;
  // The remote listing the application of a ref ("id/arch/branch" or a bare id), or empty.
  std::string RemoteFor(std::string_view ref) const;
  // Category (trimmed) to the ids of the applications in it that nothing replaces.
  std::map<std::string, std::vector<std::string>> CategoryApps() const;
  // Applications with a category equal to this one ignoring case (after trimming theirs).
  std::map<std::string, Enriched> AppsInCategory(std::string_view category) const;
  // The same applications in id order, each handed to take as it is decoded, without its
  // Description; count learns first how many there are.
  void EachInCategory(std::string_view category, const std::function<void(size_t)>& count,
                      const std::function<void(std::string_view id, Enriched&& e)>& take) const;
  std::map<std::string, int64_t> CategoryCounts() const;
  // Visits every indexed application until visit returns false.
  void Each(const std::function<bool(const std::string& id, const Enriched& e)>& visit) const;

  const api::Scope& scope() const { return scope_; }

 private:
  struct Staged;
  using Tables = CompiledIndex;

  std::shared_ptr<const Tables> ensureLoaded() const;
  platform::Status loadLocked() const;
  platform::Result<std::vector<remoteIndex>> discoverFlatpakRemotes() const;
  // What the cached block must have been compiled from.
  std::string cacheKey(const std::vector<remoteIndex>& remotes) const;
  Enriched enrich(const Component& c, const remoteIndex& r, const IconListing& icons) const;
  // Compiles the catalogues into one block, each component as it is decoded. A catalogue
  // counts only when it decodes as a whole. An id belongs to the first remote (in name
  // order) that lists it; of that remote's entries of the id the one of the newest branch
  // wins (the first among equals). Replacement and add-on facts come from every component.
  platform::Result<CompiledBlock> compile(const std::vector<remoteIndex>& remotes,
                                          const std::string& key) const;
  void indexComponent(Staged& t, const Staged& before, CompiledIndexBuilder& b, Component&& c,
                      const remoteIndex& r, const IconListing& icons) const;
  // The block opened for queries; its write to the cache is started behind them.
  platform::Result<std::shared_ptr<const Tables>> keep(CompiledBlock&& block,
                                                       const std::string& key) const;
  // Writes the block to the cache.
  void writeCache(const std::shared_ptr<const Tables>& tables) const;
  // Waits for the write keep started; with load_mu_ held.
  void joinCacheWrite() const;
  platform::Logger& logger() const;

  api::Scope scope_;
  FlatpakIndexOptions options_;
  mutable std::mutex load_mu_;                    // one load at a time
  mutable std::mutex mu_;                         // guards tables_
  mutable std::shared_ptr<const Tables> tables_;  // null until a load completes
  mutable std::thread cache_write_;               // guarded by load_mu_
};

std::shared_ptr<FlatpakIndex> NewFlatpakIndex(api::Scope scope, FlatpakIndexOptions options = {});

// The id without a trailing ".desktop".
std::string normalizeAppID(std::string_view id);

// Orders Flatpak branches as versions: runs of digits compare as numbers ("10.0" after
// "9.0"), other characters as bytes.
bool branchLess(std::string_view a, std::string_view b);

// The fourth "/"-separated part of a bundle ref ("app/x/x86_64/stable" gives "stable").
std::string branchFromBundle(std::string_view ref);

}  // namespace vendaro::appstream
