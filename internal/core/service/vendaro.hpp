// The facade every bus request of a daemon reaches: the backend registry, package
// operations, fan-out queries, update-all, settings, priority rules and federated search.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/core/port/port.hpp"
#include "internal/core/service/deadlines.hpp"
#include "internal/core/service/installed_cache.hpp"
#include "internal/core/service/operations.hpp"
#include "internal/core/service/priority_provider.hpp"
#include "internal/core/service/search.hpp"
#include "internal/core/service/settings_store.hpp"
#include "internal/core/service/shared_run.hpp"
#include "internal/platform/context.hpp"
#include "internal/platform/error.hpp"
#include "internal/platform/log.hpp"
#include "pkg/vendaroapi/vendaroapi.hpp"

namespace vendaro::service {

// Bounds on package requests: the number of ids of a batch, and the length of every id, of a
// batch or a single-package request.
inline constexpr size_t kMaxBatchIDs = 1000;
inline constexpr size_t kMaxPackageIDBytes = 4096;
// A .flatpakref text is a few KiB, its signing key the largest part; each queued install keeps
// the whole text.
inline constexpr size_t kMaxFlatpakrefBytes = 1 << 20;

// One entry of a registry snapshot.
struct namedBackend {
  api::Backend name;
  std::shared_ptr<port::Backend> backend;
};

class Vendaro : public port::VendaroFacade, public std::enable_shared_from_this<Vendaro> {
  struct Key {
    explicit Key() = default;
  };

 public:
  // The desktop-entry publisher's last result.
  // Absent before the source has anything to tell (e.g. before the first publish).
  using DuplicatesSource = std::function<std::optional<std::vector<api::EntryDuplicate>>()>;
  // Takes changed settings live outside the facade (the poller's reload).
  using SettingsApplier = std::function<void(const api::DaemonSettings&)>;
  // Refuses a change that must not be saved (a schedule the poller could not take); it sees
  // the live settings and the requested ones, so that it can judge only what the request
  // changes. Its error is the request's error.
  using SettingsValidator = std::function<platform::Status(const api::DaemonSettings& current,
                                                           const api::DaemonSettings& next)>;

  Vendaro(Key, api::Scope scope, std::shared_ptr<Operations> ops,
          std::shared_ptr<PriorityProvider> priority, std::shared_ptr<SettingsStore> settings,
          std::shared_ptr<platform::Logger> logger, api::DaemonSettings cfg);

  // Puts backend under name, replacing an earlier one in its place. Snapshots list the
  // backends in registration order.
  void Register(const api::Backend& name, std::shared_ptr<port::Backend> backend);
  void SetIdentityResolver(std::shared_ptr<port::IdentityResolver> resolver);
  void SetEntryDuplicates(DuplicatesSource source);
  void SetSettingsApplier(SettingsApplier applier);
  // Checked first in every settings change, before any service is started or anything saved.
  void SetSettingsValidator(SettingsValidator validator);
  // Replaces the query deadlines (tests use short ones).
  void SetQueryDeadlines(QueryDeadlines deadlines);
  // An "update" operation is pending or running.
  bool UpdateInProgress() const;

  // ---- package operations ----
  platform::Result<std::string> Install(const platform::Context& ctx, const std::string& package_id,
                                        const api::Backend& backend) override;
  platform::Result<std::string> Uninstall(const platform::Context& ctx,
                                          const std::string& package_id,
                                          const api::Backend& backend) override;
  platform::Result<std::string> Reinstall(const platform::Context& ctx,
                                          const std::string& package_id,
                                          const api::Backend& backend) override;
  platform::Result<std::string> ApplyUpdate(const platform::Context& ctx,
                                            const std::string& package_id,
                                            const api::Backend& backend) override;
  platform::Result<api::Package> GetDetails(const platform::Context& ctx,
                                            const std::string& package_id,
                                            const api::Backend& backend) override;
  port::ListResult<api::AddonSummary> ListAddons(const platform::Context& ctx,
                                                 const std::string& package_id,
                                                 const api::Backend& backend) override;
  platform::Result<std::string> InstallFlatpakref(const platform::Context& ctx,
                                                  const std::string& flatpakref) override;
  platform::Result<std::string> InstallBatch(const platform::Context& ctx,
                                             const std::vector<std::string>& package_ids,
                                             const api::Backend& backend) override;
  platform::Result<std::string> UninstallBatch(const platform::Context& ctx,
                                               const std::vector<std::string>& package_ids,
                                               const api::Backend& backend) override;
  platform::Result<std::string> ApplyUpdateBatch(const platform::Context& ctx,
                                                 const std::vector<std::string>& package_ids,
                                                 const api::Backend& backend) override;
  platform::Status SetAppImageUpdateSource(const platform::Context& ctx, const std::string& name,
                                           const std::string& source) override;
  platform::Status ClearAppImageUpdateSource(const platform::Context& ctx,
                                             const std::string& name) override;
  port::ListResult<api::AppImageVersion> ListAppImageVersions(const platform::Context& ctx,
                                                              const std::string& name) override;
  platform::Status RollbackAppImage(const platform::Context& ctx, const std::string& name,
                                    const std::string& version) override;
  platform::Status SetAppImageGitHubToken(const platform::Context& ctx,
                                          const std::string& token) override;

  // ---- fan-out queries, update-all, repositories ----
  port::ListResult<api::UpdateInfo> CheckUpdates(const platform::Context& ctx) override;
  port::ListResult<api::InstalledPackage> ListInstalled(const platform::Context& ctx) override;
  port::ListResult<api::CategoryCount> ListCategories(const platform::Context& ctx) override;
  port::ListResult<api::BackendInfo> ListBackends(const platform::Context& ctx) override;
  port::ListResult<api::Repository> ListRepositories(const platform::Context& ctx,
                                                     const api::Backend& backend) override;
  platform::Result<bool> AddRepository(const platform::Context& ctx, const api::Backend& backend,
                                       const std::string& name, const std::string& url) override;
  platform::Result<bool> RemoveRepository(const platform::Context& ctx, const api::Backend& backend,
                                          const std::string& name) override;
  platform::Status Refresh(const platform::Context& ctx) override;
  platform::Status Clean(const platform::Context& ctx) override;
  platform::Result<std::string> ApplyAllUpdates(const platform::Context& ctx) override;
  port::ListResult<api::Operation> ListActiveOperations(const platform::Context& ctx) override;
  port::ListResult<api::EntryDuplicate> ListEntryDuplicates(const platform::Context& ctx) override;

  // ---- settings and priority ----
  platform::Result<api::DaemonSettings> GetDaemonSettings(const platform::Context& ctx) override;
  platform::Status SetDaemonSettings(const platform::Context& ctx,
                                     const api::DaemonSettings& settings) override;
  platform::Status ChangeDaemonSettings(
      const platform::Context& ctx,
      const std::function<platform::Status(api::DaemonSettings&)>& change) override;
  platform::Status AcceptNixLicense(const platform::Context& ctx,
                                    const std::vector<std::string>& packages) override;
  platform::Result<api::EffectivePriority> GetPriority(const platform::Context& ctx) override;
  platform::Status SetPriority(const platform::Context& ctx, const api::Priority& rules) override;
  platform::Status ResetPriority(const platform::Context& ctx) override;

  // ---- search ----
  port::ListResult<api::SearchResult> Search(const platform::Context& ctx,
                                             const std::string& query) override;
  port::ListResult<api::SearchResult> SearchByCategory(const platform::Context& ctx,
                                                       const std::string& category) override;

 private:
  friend std::shared_ptr<Vendaro> NewVendaro(api::Scope, std::shared_ptr<Operations>,
                                             std::shared_ptr<PriorityProvider>,
                                             std::shared_ptr<SettingsStore>,
                                             std::shared_ptr<platform::Logger>,
                                             api::DaemonSettings);

  using SingleCall = platform::Status (port::Backend::*)(const platform::Context&,
                                                         const std::string&, const std::string&);
  using BatchCall = platform::Status (port::BatchBackend::*)(const platform::Context&,
                                                             const std::string&,
                                                             const std::vector<std::string>&);
  using Body = std::function<platform::Status(const platform::Context&, const std::string& id)>;

  // Registry.
  platform::Result<std::shared_ptr<port::Backend>> get(const api::Backend& name) const;
  std::vector<namedBackend> all() const;
  std::vector<namedBackend> discoverable() const;
  std::shared_ptr<port::IdentityResolver> identity() const;
  // What each backend reports of itself, in the order given, every one asked under the query
  // deadline; one that does not answer in time counts as unavailable.
  std::vector<api::BackendInfo> infos(const platform::Context& ctx,
                                      const std::vector<namedBackend>& backends) const;

  // Backend choice.
  platform::Result<api::Backend> resolveBackendForInstall(const std::string& package_id,
                                                          const api::Category& category);
  platform::Result<api::Backend> resolveInstalled(const platform::Context& ctx,
                                                  const std::string& package_id);

  // Begin for ctx's caller and Run; returns the id, or ErrTooManyOperations when the caller
  // has its bound of operations under way.
  platform::Result<std::string> start(const platform::Context& ctx, const api::OperationType& type,
                                      const std::string& package_id, const api::Backend& backend,
                                      Body body);
  // A single-package operation: its type, its backend call, how a missing backend name is
  // chosen (priority rules or the backend that has the package) and whether a success
  // settles the backend's update cache.
  struct SingleOp {
    const char* type;
    SingleCall call;
    bool by_priority;
    bool settle;
  };
  platform::Result<std::string> single(const platform::Context& ctx, const SingleOp& op,
                                       const std::string& package_id, api::Backend backend);
  platform::Result<std::string> batch(const platform::Context& ctx, const api::OperationType& type,
                                      const std::vector<std::string>& package_ids,
                                      const api::Backend& backend, BatchCall batch_call,
                                      SingleCall single_call);

  // Catalogue overlay.
  std::optional<port::AppInfo> appInfo(const api::Backend& backend, const std::string& package_id,
                                       const std::string& name) const;
  void describe(api::Package& pkg) const;

  // Every registered backend's installed list; failing backends are logged and left out.
  struct installedList {
    api::Backend name;
    std::vector<api::InstalledPackage> packages;
  };
  std::vector<installedList> listInstalledAll(const platform::Context& ctx) const;
  std::vector<installedList> listInstalled(const platform::Context& ctx,
                                           const std::vector<namedBackend>& backends) const;

  // Scans the given backends for updates after a successful update, so that their caches
  // settle, each under the deadline of an update check: the update is done, and a scan that
  // never ends must not keep it from being reported. A failure is logged at debug level when
  // the facade has a logger.
  void settleUpdates(const platform::Context& ctx, const std::vector<namedBackend>& backends) const;

  // Settings change with the change lock held.
  platform::Status setDaemonSettingsLocked(const platform::Context& ctx,
                                           api::DaemonSettings settings);

  // Search grouping. A search reads the installed sets that are kept between searches (those
  // of the backends that tell an installation stamp) beside its backends' queries, so that a
  // listing they need runs while the backends search: it costs one at most once per change of
  // an installation. The others are listed only once there are hits to mark.
  std::optional<std::vector<api::SearchResult>> dedupSearch(
      const platform::Context& ctx, std::vector<api::SearchResult> hits) const;
  // With stamped set, only the backends that tell a stamp are read (and their sets kept).
  InstalledRefs installedRefs(const platform::Context& ctx, bool stamped = false) const;
  std::vector<api::Backend> backendPriorityOrder() const;

  // The deadline of a query, or of a refresh or update check.
  platform::Duration deadline(bool refresh) const;

  // The facade's logger, or the process's default one.
  platform::Logger& log() const;

  const api::Scope scope_;
  const std::shared_ptr<Operations> ops_;
  const std::shared_ptr<PriorityProvider> priority_;
  const std::shared_ptr<SettingsStore> settings_;
  const std::shared_ptr<platform::Logger> logger_;

  mutable std::shared_mutex mu_;  // backends_, identity_, entry_duplicates_, deadlines_
  std::vector<namedBackend> backends_;
  std::shared_ptr<port::IdentityResolver> identity_;
  DuplicatesSource entry_duplicates_;
  QueryDeadlines deadlines_;

  mutable std::shared_mutex cfg_mu_;  // cfg_, apply_cfg_, validate_cfg_
  api::DaemonSettings cfg_;
  SettingsApplier apply_cfg_;
  SettingsValidator validate_cfg_;

  // The installed sets search marks with, by backend, while each installation is unchanged.
  mutable InstalledCache installed_;

  // Serialises whole settings changes (start services, save, make live, push) and token
  // changes, so that concurrent changes are never lost and file and live copy agree.
  std::mutex change_mu_;

  // The refresh under way, which a refresh asked for meanwhile joins.
  SharedRun refresh_run_;
};

// priority, settings and logger may be null.
std::shared_ptr<Vendaro> NewVendaro(api::Scope scope, std::shared_ptr<Operations> ops,
                                    std::shared_ptr<PriorityProvider> priority,
                                    std::shared_ptr<SettingsStore> settings,
                                    std::shared_ptr<platform::Logger> logger,
                                    api::DaemonSettings cfg);

}  // namespace vendaro::service
