// The Flatpak backend: every package operation of one Flatpak installation (scope "system"
// or "user") carried out by the flatpak command-line tool, completed from the catalogue
// index, the Flathub download counts and what the installation keeps on disk.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "internal/adapter/appstream/flatpak_index.hpp"
#include "internal/adapter/flathub/stats.hpp"
#include "internal/core/port/backend.hpp"
#include "internal/core/port/emitter.hpp"
#include "internal/core/service/capabilities.hpp"
#include "internal/platform/log.hpp"
#include "internal/platform/process/process.hpp"

namespace vendaro::flatpak {

inline constexpr char kBackend[] = "flatpak";

// "--system" for the scope "system", "--user" for any other.
std::string scopeFlag(const api::Scope& scope);

// One extension point of an application: an id prefix and the versions it accepts.
struct extPoint {
  std::string prefix;
  std::vector<std::string> versions;
};

// The extension points of one application, in the order of its metadata, with the
// application's own branch.
struct extMatcher {
  std::vector<extPoint> points;
  std::string branch;

  // The versions (branches) acceptable for an add-on id: those of the longest matching
  // point, or the application's branch when that point names none.
  std::vector<std::string> compatible(const std::string& addon_id) const;
};

// The extension points of a Flatpak metadata key file; the branch is left empty.
extMatcher parseExtMatcher(std::string_view metadata);

// The value of the first line that, trimmed, begins with key and ":".
std::string scanField(std::string_view output, std::string_view key);

// Pixel size and file suffix of a hicolor icon directory name, or size 0.
std::pair<int, std::string> iconSlotSize(std::string_view dir_name);

// The icon slots of one hicolor theme directory. For the icons of many applications the
// file names in each slot are read too (with_files), so that a lookup needs no stat for an
// application the slot does not hold.
class hicolorTheme {
 public:
  explicit hicolorTheme(const std::string& theme_dir, bool with_files = false);
  // Adds to table the icons of app_id: per size the first slot in name order that holds the
  // file (a slot must be a directory itself, not a link to one).
  void collect(const std::string& app_id, std::map<int64_t, std::string>& table) const;

 private:
  struct slot {
    std::string apps_dir;  // <theme>/<slot>/apps
    int size;
    std::string suffix;
    std::optional<std::unordered_set<std::string>> files;
  };
  std::vector<slot> slots_;
};

// What an installation at base holds for the disk icons of many applications, read once: its
// exported theme and the names of its application directories.
struct installedIcons {
  explicit installedIcons(const std::string& base);
  std::string base;
  hicolorTheme exported;
  std::unordered_set<std::string> app_dirs;
};

// What an installation at base exports for a list of its applications, read once: the disk
// icons and the names of the desktop entries, in byte order.
struct installedExports {
  explicit installedExports(const std::string& base);
  installedIcons icons;
  std::vector<std::string> desktop_ids;
};

// Adds to table the icons of app_id found in a hicolor theme directory.
void collectHicolorIcons(const std::string& theme_dir, const std::string& app_id,
                         std::map<int64_t, std::string>& table);

class Adapter : public port::Backend,
                public port::BatchBackend,
                public port::RefInstaller,
                public service::AddonLister,
                public service::CategoryLister,
                public service::CategorySearcher,
                public service::InstallationWatcher,
                public service::InstalledIDLister {
 public:
  Adapter(api::Scope scope, std::shared_ptr<port::OperationEmitter> emitter,
          std::shared_ptr<appstream::FlatpakIndex> index, std::shared_ptr<flathub::Stats> stats,
          std::shared_ptr<platform::Logger> logger = nullptr);

  // port::Backend
  platform::Status AddRepository(const platform::Context& ctx, const std::string& name,
                                 const std::string& url) override;
  platform::Status ApplyAllUpdates(const platform::Context& ctx,
                                   const std::string& operation_id) override;
  platform::Status ApplyUpdate(const platform::Context& ctx, const std::string& operation_id,
                               const std::string& package_id) override;
  platform::Result<std::vector<api::UpdateInfo>> CheckUpdates(
      const platform::Context& ctx) override;
  platform::Status Clean(const platform::Context& ctx) override;
  platform::Result<api::Package> GetDetails(const platform::Context& ctx,
                                            const std::string& package_id) override;
  api::BackendInfo Info(const platform::Context& ctx) override;
  platform::Status Install(const platform::Context& ctx, const std::string& operation_id,
                           const std::string& package_id) override;
  platform::Result<std::vector<api::InstalledPackage>> ListInstalled(
      const platform::Context& ctx) override;
  platform::Result<std::vector<api::Repository>> ListRepositories(
      const platform::Context& ctx) override;
  platform::Status Refresh(const platform::Context& ctx) override;
  platform::Status Reinstall(const platform::Context& ctx, const std::string& operation_id,
                             const std::string& package_id) override;
  platform::Status RemoveRepository(const platform::Context& ctx, const std::string& name) override;
  platform::Result<std::vector<api::SearchResult>> Search(const platform::Context& ctx,
                                                          const std::string& query) override;
  platform::Status Uninstall(const platform::Context& ctx, const std::string& operation_id,
                             const std::string& package_id) override;

  // port::BatchBackend
  platform::Status ApplyUpdateBatch(const platform::Context& ctx, const std::string& operation_id,
                                    const std::vector<std::string>& package_ids) override;
  platform::Status InstallBatch(const platform::Context& ctx, const std::string& operation_id,
                                const std::vector<std::string>& package_ids) override;
  platform::Status UninstallBatch(const platform::Context& ctx, const std::string& operation_id,
                                  const std::vector<std::string>& package_ids) override;

  // port::RefInstaller
  platform::Status InstallFlatpakref(const platform::Context& ctx, const std::string& operation_id,
                                     const std::string& flatpakref) override;

  // service::AddonLister: the catalogue's add-ons that fit the application, sorted by name.
  platform::Result<std::vector<api::AddonSummary>> ListAddons(
      const platform::Context& ctx, const std::string& package_id) override;
  // service::CategoryLister
  platform::Result<std::vector<api::CategoryCount>> ListCategories(
      const platform::Context& ctx) override;
  // service::CategorySearcher
  platform::Result<std::vector<api::SearchResult>> SearchByCategory(
      const platform::Context& ctx, const std::string& category) override;

  // service::InstallationWatcher: the installation's ".changed" marker, which the tool
  // touches after every change.
  platform::Result<std::string> InstallationStamp() override;
  // service::InstalledIDLister: the applications of ListInstalled's listing, undescribed.
  platform::Result<std::vector<std::string>> ListInstalledIDs(
      const platform::Context& ctx) override;

  // The results of the tool's search output: of the first kSearchRowLimit rows of at least
  // two columns whose id nothing supersedes, the best kSearchHitsPerBackend by rankSearch,
  // each enriched from the index once it is among them.
  std::vector<api::SearchResult> searchRows(std::string_view output, std::string_view query) const;

  // Number of the application's catalogue add-ons that fit the installation on disk.
  int64_t compatibleAddonCount(const std::string& app_id) const;
  // Replaces a non-local IconURL by the largest icon the installation holds on disk.
  void fillDiskIcons(api::Package& pkg, const installedIcons* read = nullptr) const;
  // The largest disk icon's URL and all sizes found, or none. read, when given, is what the
  // installation holds as read once for many applications.
  std::optional<std::pair<std::string, std::map<int64_t, std::string>>> diskIcons(
      const std::string& app_id, const installedIcons* read = nullptr) const;
  extMatcher parentExtMatcher(const platform::Context& ctx, const std::string& app_id) const;
  std::optional<extMatcher> parentExtMatcherFromDisk(const std::string& app_id) const;
  std::set<std::string> installedExtRefs(const platform::Context& ctx) const;

 private:
  // The command: flatpak, the scope flag (unless bare), then args. A parsed command runs in
  // the C.UTF-8 locale (LC_ALL set, LANGUAGE unset), so that keys, numbers and sizes read the
  // same on every machine.
  platform::process::Command cmd(std::vector<std::string> args, bool bare = false,
                                 bool parsed = false) const;
  // Runs to the end in the fixed locale; standard output collected; a failure carries the
  // tool's standard error.
  platform::Result<std::string> read(const platform::Context& ctx, std::vector<std::string> args,
                                     bool bare = false) const;
  // The installed applications' listing, read while the tool prints: take gets the columns
  // of each row of at least two (application, name, version, branch, arch, size, origin).
  platform::Status eachInstalledRow(
      const platform::Context& ctx,
      const std::function<void(std::span<const std::string_view>)>& take) const;
  // Runs to the end; a failure carries the tool's standard error.
  platform::Status plain(const platform::Context& ctx, std::vector<std::string> args) const;
  // The branches in which app_id is installed, in the order listed.
  std::vector<std::string> installedBranches(const platform::Context& ctx,
                                             const std::string& app_id) const;
  // For a failed command on a bare id: our error when the id is installed in several
  // branches (the tool's own answer is an interactive question), else the failure.
  platform::Error ambiguousOr(const platform::Context& ctx, const std::string& id,
                              platform::Error failure) const;
  // The branches in which the remote (every remote when empty) offers app_id.
  std::vector<std::string> offeredBranches(const platform::Context& ctx, const std::string& app_id,
                                           const std::string& remote) const;
  // For a failed install of a bare id: our error when the id is installed, or else offered
  // by remote, in several branches; otherwise the failure.
  platform::Error ambiguousInstallOr(const platform::Context& ctx, const std::string& id,
                                     const std::string& remote, platform::Error failure) const;
  // The remote each installed application or runtime came from (the first listed per id).
  std::map<std::string, std::string> installedOrigins(const platform::Context& ctx) const;
  // Where a ref installs from: the remote its application is installed from, else the
  // remote the catalogue index names for it, else none.
  std::string installSource(const std::map<std::string, std::string>& origins,
                            const std::string& ref) const;
  platform::Result<std::vector<api::UpdateInfo>> updatesByRemote(const platform::Context& ctx,
                                                                 platform::Error all) const;
  void logWarn(std::string_view msg, std::initializer_list<platform::Attr> attrs) const;
  // Streams every output line as progress of operation_id.
  platform::Status runOperation(const platform::Context& ctx, const std::string& operation_id,
                                std::vector<std::string> args) const;
  platform::Status runOnRefs(const platform::Context& ctx, const std::string& operation_id,
                             const char* verb, const std::vector<std::string>& refs) const;

  void enrich(api::Package& pkg) const;
  api::Package detailsFromIndex(const std::string& id) const;
  void fillDownloads(const platform::Context& ctx, api::Package& pkg) const;
  std::optional<std::string> pickAddonBranch(const extMatcher& matcher,
                                             const std::string& addon_id) const;
  std::string remoteFor(const std::string& ref) const;

  api::Scope scope_;
  std::shared_ptr<port::OperationEmitter> emitter_;
  std::shared_ptr<appstream::FlatpakIndex> index_;
  std::shared_ptr<flathub::Stats> stats_;
  std::shared_ptr<platform::Logger> logger_;
};

// The adapter of one scope. emitter, index, stats and logger may be null.
std::shared_ptr<Adapter> New(api::Scope scope, std::shared_ptr<port::OperationEmitter> emitter,
                             std::shared_ptr<appstream::FlatpakIndex> index,
                             std::shared_ptr<flathub::Stats> stats,
                             std::shared_ptr<platform::Logger> logger = nullptr);

}  // namespace vendaro::flatpak
