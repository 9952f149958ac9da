// The AppImage backend: AppImages of one scope kept in its AppImages directory, their desktop
// entries and icons in an exports tree, each installation recorded in the state database,
// earlier versions in an archive, and a catalogue read from the AppImageHub feed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/adapter/appimage/download.hpp"
#include "internal/adapter/appimage/paths.hpp"
#include "internal/adapter/appimage/tree.hpp"
#include "internal/adapter/appimage/updates.hpp"
#include "internal/adapter/storage/sqlite.hpp"
#include "internal/core/port/backend.hpp"
#include "internal/core/port/emitter.hpp"
#include "internal/core/service/capabilities.hpp"
#include "internal/platform/log.hpp"

namespace vendaro::appimage {

inline constexpr char kBackend[] = "appimage";
// The AppImageHub site root; the feed and the icon folder lie below it.
inline constexpr char kHubRoot[] = "https://appimage.github.io";
inline constexpr char kUserAgent[] = "velmora-vendaro/0.1";

// The default catalogue feed: the site root followed by "/feed.json".
std::string hubFeedURL();

// One appimages row as the backend reads it.
struct installedRow {
  std::string name;
  std::string displayName;
  std::string appimagePath;
  std::string desktopFile;
  std::vector<std::string> iconPaths;
  std::string sourceURL;
  std::string zsyncURL;
  std::string version;
  platform::Time installedAt;
  std::string updateProvider;
  std::string updateConfig;
  std::string availableVersion;
  std::string binSymlink;
  std::string asJSON;
  std::string asSummary;
  std::string asDescription;
  std::string asIcon;
  // What the installed file was when the row was written (file_identity.hpp); a file at
  // appimagePath that is not this any more is not ours to move or remove.
  std::string fileIdentity;
};

// Keeps operations on one install name apart: they would share its staging file, and the
// conflict check must see the row the other one writes. Other names are never held up.
class nameLocks {
 public:
  class Held {
   public:
    Held(nameLocks* owner, std::string name) : owner_(owner), name_(std::move(name)) {}
    Held(Held&& o) noexcept : owner_(o.owner_), name_(std::move(o.name_)) { o.owner_ = nullptr; }
    Held(const Held&) = delete;
    ~Held();

   private:
    nameLocks* owner_;
    std::string name_;
  };
  // Waits until no one else holds name, or fails with the context's error when it ends first.
  platform::Result<Held> Lock(const platform::Context& ctx, const std::string& name);
  // The lock when no one holds name, else nothing; never waits.
  std::optional<Held> TryLock(const std::string& name);
  // How many callers wait for name.
  size_t Waiting(const std::string& name) const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> held_;
  std::multiset<std::string> waiting_;
};

// What an install does with the installation of the same name that it replaces.
enum class previousFate {
  overwrite,  // keep-both, updates: the new file, entry and row take its place
  archive,    // replace, rollback: its file goes into the version archive first
  drop,       // reinstall: files the new one does not write again are removed
};

// A staged AppImage that opened as an image, and what integration read from it.
struct stagedImage {
  std::string name;
  std::string staging;
  std::string finalPath;
  imageTree tree;                    // the image, read in place
  std::optional<std::string> entry;  // the rewritten desktop entry, if the image has one
  std::string iconName;
  std::string displayName;
  std::string version;
  std::string sourceURL;
  std::string zsyncURL;
  std::string provider;
  std::string providerConfig;
  std::string asJSON;
  std::string asSummary;
  std::string asDescription;
  bool embeddedIcon = false;  // the metadata names an icon found in the image
};

struct replacing {
  std::optional<installedRow> row;  // the installation there is, if any
  previousFate fate = previousFate::overwrite;
  std::string restoring;  // a rollback: the version text being restored
};

class Adapter : public port::Backend,
                public port::VersionedBackend,
                public port::UpdateSourceConfigurer,
                public service::CategoryLister,
                public service::CategorySearcher,
                public service::GitHubTokenSetter,
                public service::InstallationWatcher {
 public:
  Adapter(api::Scope scope, std::shared_ptr<port::OperationEmitter> emitter,
          std::shared_ptr<storage::DB> db, scopePaths paths, std::string storage_dir,
          int64_t versions_kept, api::ConflictMode conflict,
          std::shared_ptr<UpdateProviders> providers);

  // port::Backend
  platform::Status AddRepository(const platform::Context& ctx, const std::string& name,
                                 const std::string& url) override;
  platform::Status ApplyAllUpdates(const platform::Context& ctx,
                                   const std::string& operation_id) override;
  platform::Status ApplyUpdate(const platform::Context& ctx, const std::string& operation_id,
                               const std::string& name) override;
  platform::Result<std::vector<api::UpdateInfo>> CheckUpdates(
      const platform::Context& ctx) override;
  platform::Status Clean(const platform::Context& ctx) override;
  platform::Result<api::Package> GetDetails(const platform::Context& ctx,
                                            const std::string& id) override;
  api::BackendInfo Info(const platform::Context& ctx) override;
  platform::Status Install(const platform::Context& ctx, const std::string& operation_id,
                           const std::string& reference) override;
  platform::Result<std::vector<api::InstalledPackage>> ListInstalled(
      const platform::Context& ctx) override;
  platform::Result<std::vector<api::Repository>> ListRepositories(
      const platform::Context& ctx) override;
  platform::Status Refresh(const platform::Context& ctx) override;
  platform::Status Reinstall(const platform::Context& ctx, const std::string& operation_id,
                             const std::string& name) override;
  platform::Status RemoveRepository(const platform::Context& ctx, const std::string& name) override;
  platform::Result<std::vector<api::SearchResult>> Search(const platform::Context& ctx,
                                                          const std::string& query) override;
  platform::Status Uninstall(const platform::Context& ctx, const std::string& operation_id,
                             const std::string& name) override;

  // port::VersionedBackend
  platform::Result<std::vector<api::AppImageVersion>> ListVersions(
      const platform::Context& ctx, const std::string& name) override;
  platform::Status Rollback(const platform::Context& ctx, const std::string& name,
                            const std::string& version) override;

  // port::UpdateSourceConfigurer
  platform::Status ClearUpdateSource(const platform::Context& ctx,
                                     const std::string& name) override;
  platform::Status SetUpdateSource(const platform::Context& ctx, const std::string& name,
                                   const std::string& config) override;

  // service::CategoryLister, service::CategorySearcher
  platform::Result<std::vector<api::CategoryCount>> ListCategories(
      const platform::Context& ctx) override;
  platform::Result<std::vector<api::SearchResult>> SearchByCategory(
      const platform::Context& ctx, const std::string& category) override;

  // service::GitHubTokenSetter
  void SetGitHubToken(const std::string& token) override;
  // service::InstallationWatcher: the count of changes to the table of installed AppImages.
  platform::Result<std::string> InstallationStamp() override;

  const scopePaths& paths() const { return paths_; }
  const api::ConflictMode& conflict() const { return conflict_; }
  std::string feedURL() const;
  // How many operations wait for the name's lock.
  size_t waitingFor(const std::string& name) const { return names_.Waiting(name); }
  // The time limits of downloads (tests make them small).
  void setTransferLimits(const transferLimits& limits) { limits_ = limits; }

  // Installed rows: ErrPackageNotFound ": name" when there is none.
  platform::Result<installedRow> lookupInstalledFull(const std::string& name) const;
  platform::Result<std::vector<installedRow>> listInstalledFull() const;
  platform::Result<api::Package> lookupInstalled(const std::string& name) const;

  // Install pipeline. The caller holds the name's lock; old says what becomes of the
  // installation being replaced, which stays as it was when the install fails. sha256, when
  // known, is the digest the download must have.
  platform::Status installFromURL(const platform::Context& ctx, const std::string& operation_id,
                                  const std::string& name, const std::string& url,
                                  const std::string& zsync_url, const std::string& version,
                                  const replacing& old = {}, const std::string& sha256 = "");
  platform::Status installFromLocal(const platform::Context& ctx, const std::string& operation_id,
                                    const std::string& path, const replacing& old = {});
  // Checks the staged file as an image, then swaps it in. On failure the staging file is
  // still at staging and the replaced installation is whole.
  platform::Status integrate(const platform::Context& ctx, const std::string& operation_id,
                             const std::string& name, const std::string& staging,
                             const std::string& source_url, const std::string& zsync_url,
                             const std::string& version, const replacing& old = {});
  // Puts a checked image in place of old: archives (or drops) old, writes the entry and
  // icons and the row, then renames the file into place. Undone on failure.
  platform::Status swapIn(const platform::Context& ctx, const std::string& operation_id,
                          const stagedImage& image, const replacing& old);
  // Called with the name of each step of a swap as it is done ("archive placed" once the
  // archive holds the file and before its row is written, "archived", "entry", "icons",
  // "link", "row", "renamed", "committed", "cleaned", and "unlisted" after a rollback took
  // the restored version off the list), "pruned" once pruning took a version off the list
  // and before its file goes, and "forgotten" once an uninstall or a clean deleted a row and
  // before its files go; an error fails a swap there. Tests end the
  // process or fail the swap at a step.
  std::function<platform::Status(std::string_view)> swapStep_;
  platform::Result<std::string> createBinSymlink(const std::string& name,
                                                 const std::string& target) const;
  // Where the bin link of name lies; empty without a binDir.
  std::string binLinkPath(const std::string& name) const;
  // Whether a new link at link would stand in front of a system program of its name.
  bool binLinkShadows(const std::string& link) const;
  // The icon files of icon_name found in the image, copied under iconDir.
  // Writes at most budget bytes; an icon beyond it is skipped with a log line, and so is one
  // that before_write (when given) refuses, called with its path and content.
  using iconWriteCheck = std::function<bool(const std::string& dest, std::string_view data)>;
  std::vector<std::string> installIcons(const platform::Context& ctx, const imageTree& tree,
                                        const std::string& icon_name, uint64_t budget,
                                        const iconWriteCheck& before_write = nullptr) const;

  // Versions and conflicts. handleConflict changes nothing: it says what the install will do
  // with the installed name, or refuses it.
  platform::Result<replacing> handleConflict(const platform::Context& ctx, const std::string& name);
  // One archived file: its version text and path.
  struct archived {
    std::string version;
    std::string path;
  };
  // Moves the installed file into the archive under a version text no other archived file of
  // the name has (never restoring) and records it; nothing when archiving is off or the file
  // is gone.
  platform::Result<std::optional<archived>> archiveCurrent(const installedRow& row,
                                                           const std::string& restoring = "");
  // Puts an archived file back in place of the installation and forgets its record.
  void unarchive(const installedRow& row, const archived& a);
  platform::Status pruneVersions(const std::string& name, const std::string& keep = "");

  // Removes link when it is the bin link made for appimage_path.
  void removeOwnLink(const std::string& link, const std::string& appimage_path) const;
  // Deletes the row and then removes its entry and icons, its AppImage file (when it is
  // still the one installed) and its bin link, as asked. A process killed in between
  // leaves the files recorded for the next start to remove.
  platform::Status forgetInstalled(const installedRow& row, bool with_appimage, bool with_link);

  void progress(const std::string& operation_id, const std::string& text) const;
  void progressAt(const std::string& operation_id, double fraction, const std::string& text) const;

 private:
  platform::Status installFromCatalog(const platform::Context& ctx, const std::string& operation_id,
                                      const std::string& reference);
  // .versions/<name> under appsDir.
  std::string archiveDir(const std::string& name) const;

  api::Scope scope_;
  std::shared_ptr<port::OperationEmitter> emitter_;
  std::shared_ptr<storage::DB> db_;
  scopePaths paths_;
  std::string storageDir_;
  int64_t versionsKept_;
  api::ConflictMode conflict_;
  std::shared_ptr<UpdateProviders> providers_;
  nameLocks names_;
  transferLimits limits_;

  mutable std::mutex feedMu_;
  std::string feedURL_;

  // Rows of the installed table written or removed so far; raised after each commit.
  mutable std::atomic<uint64_t> tableChanges_{0};
};

// The backend of one scope: schema, migrations and the move into the exports tree, then the
// adapter. storage_dir, versions_kept and conflict are the scope's AppImage settings;
// emitter and logger may be null; providers null means the built-in update providers.
platform::Result<std::shared_ptr<Adapter>> New(
    const api::Scope& scope, std::shared_ptr<port::OperationEmitter> emitter,
    std::shared_ptr<storage::DB> db, const std::string& storage_dir, int64_t versions_kept,
    const api::ConflictMode& conflict, std::shared_ptr<platform::Logger> logger = nullptr,
    std::shared_ptr<UpdateProviders> providers = nullptr);

}  // namespace vendaro::appimage
