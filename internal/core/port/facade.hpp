// The request interface through which the bus services reach the facade. Operation ids are
// returned at once, before the work runs. A backend argument marked "may be empty" lets the
// facade choose. List results are absent (nullopt, null on the bus) or a list, as the facade
// built them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/context.hpp"
#include "internal/platform/error.hpp"
#include "pkg/vendaroapi/catalogue.hpp"
#include "pkg/vendaroapi/daemon_settings.hpp"
#include "pkg/vendaroapi/operation.hpp"
#include "pkg/vendaroapi/package.hpp"
#include "pkg/vendaroapi/priority.hpp"
#include "pkg/vendaroapi/types.hpp"

namespace vendaro::port {

// The outer Result carries a failure; inside a success, nullopt and an empty vector stay distinct.
// For example, a success holding nullopt goes out as null, and a success holding {} goes out as an
// empty list.
template <class T>
using ListResult = platform::Result<std::optional<std::vector<T>>>;

class VendaroFacade {
 public:
  // The virtual destructor lets a facade held through this interface be destroyed as its concrete
  // type.
  virtual ~VendaroFacade() = default;

  // packages is a list of package names of the same shape as the list EmitLicenseRequired sends
  // with a failed operation.
  virtual platform::Status AcceptNixLicense(const platform::Context& ctx,
                                            const std::vector<std::string>& packages) = 0;
  // Here the backend is not marked as one that may be empty. The success value is a bool, whereas
  // port::Backend::AddRepository reports only a Status.
  virtual platform::Result<bool> AddRepository(const platform::Context& ctx,
                                               const api::Backend& backend, const std::string& name,
                                               const std::string& url) = 0;
  // No backend argument: every backend's ApplyAllUpdates runs within this one operation, and a
  // backend that answers ErrBackendUnavailable takes no part.
  virtual platform::Result<std::string> ApplyAllUpdates(const platform::Context& ctx) = 0;
  // backend may be empty.
  virtual platform::Result<std::string> ApplyUpdate(const platform::Context& ctx,
                                                    const std::string& package_id,
                                                    const api::Backend& backend) = 0;
  // Batches correspond to the optional BatchBackend capability, which a backend offers only when
  // the registered object derives from it.
  virtual platform::Result<std::string> ApplyUpdateBatch(
      const platform::Context& ctx, const std::vector<std::string>& package_ids,
      const api::Backend& backend) = 0;
  // Each port::Backend::CheckUpdates returns a plain vector; the facade's combined answer may
  // still be absent.
  virtual ListResult<api::UpdateInfo> CheckUpdates(const platform::Context& ctx) = 0;
  virtual platform::Status Clean(const platform::Context& ctx) = 0;
  // Runs change on a copy of the live settings and takes the result as SetDaemonSettings
  // does; reading, changing, saving and applying are one step, so concurrent partial changes
  // never overwrite each other. A failure of change ends the request with its error.
  virtual platform::Status ChangeDaemonSettings(
      const platform::Context& ctx,
      const std::function<platform::Status(api::DaemonSettings&)>& change) = 0;
  // name identifies an AppImage, matching UpdateSourceConfigurer::ClearUpdateSource, which the
  // facade can reach only on a backend offering that capability.
  virtual platform::Status ClearAppImageUpdateSource(const platform::Context& ctx,
                                                     const std::string& name) = 0;
  virtual platform::Result<api::DaemonSettings> GetDaemonSettings(const platform::Context& ctx) = 0;
  // backend may be empty.
  virtual platform::Result<api::Package> GetDetails(const platform::Context& ctx,
                                                    const std::string& package_id,
                                                    const api::Backend& backend) = 0;
  // The returned EffectivePriority is a different type from the Priority that SetPriority takes;
  // ResetPriority takes no value at all.
  virtual platform::Result<api::EffectivePriority> GetPriority(const platform::Context& ctx) = 0;
  // backend may be empty.
  virtual platform::Result<std::string> Install(const platform::Context& ctx,
                                                const std::string& package_id,
                                                const api::Backend& backend) = 0;
  virtual platform::Result<std::string> InstallBatch(const platform::Context& ctx,
                                                     const std::vector<std::string>& package_ids,
                                                     const api::Backend& backend) = 0;
  // flatpakref is the whole text of the file, as RefInstaller::InstallFlatpakref expects; no
  // backend argument is taken.
  virtual platform::Result<std::string> InstallFlatpakref(const platform::Context& ctx,
                                                          const std::string& flatpakref) = 0;
  virtual ListResult<api::Operation> ListActiveOperations(const platform::Context& ctx) = 0;
  virtual ListResult<api::AddonSummary> ListAddons(const platform::Context& ctx,
                                                   const std::string& package_id,
                                                   const api::Backend& backend) = 0;
  // Versions and RollbackAppImage match VersionedBackend, another optional capability.
  virtual ListResult<api::AppImageVersion> ListAppImageVersions(const platform::Context& ctx,
                                                                const std::string& name) = 0;
  virtual ListResult<api::BackendInfo> ListBackends(const platform::Context& ctx) = 0;
  virtual ListResult<api::CategoryCount> ListCategories(const platform::Context& ctx) = 0;
  // The elements have the type Publisher::LastDuplicates builds, whose nullopt before a first
  // successful publish fits the absent case of ListResult.
  virtual ListResult<api::EntryDuplicate> ListEntryDuplicates(const platform::Context& ctx) = 0;
  virtual ListResult<api::InstalledPackage> ListInstalled(const platform::Context& ctx) = 0;
  virtual ListResult<api::Repository> ListRepositories(const platform::Context& ctx,
                                                       const api::Backend& backend) = 0;
  virtual platform::Status Refresh(const platform::Context& ctx) = 0;
  // backend may be empty.
  virtual platform::Result<std::string> Reinstall(const platform::Context& ctx,
                                                  const std::string& package_id,
                                                  const api::Backend& backend) = 0;
  virtual platform::Result<bool> RemoveRepository(const platform::Context& ctx,
                                                  const api::Backend& backend,
                                                  const std::string& name) = 0;
  virtual platform::Status ResetPriority(const platform::Context& ctx) = 0;
  virtual platform::Status RollbackAppImage(const platform::Context& ctx, const std::string& name,
                                            const std::string& version) = 0;
  // Per port::Backend::Search, query reaches the backends as the client sent it.
  // IdentityResolver's Suppressed, GroupKey and Hidden decide which hits drop out and which merge
  // into one application.
  virtual ListResult<api::SearchResult> Search(const platform::Context& ctx,
                                               const std::string& query) = 0;
  virtual ListResult<api::SearchResult> SearchByCategory(const platform::Context& ctx,
                                                         const std::string& category) = 0;
  virtual platform::Status SetAppImageGitHubToken(const platform::Context& ctx,
                                                  const std::string& token) = 0;
  // source is the JSON form of the update providers' configuration and is passed through
  // unchanged, as UpdateSourceConfigurer::SetUpdateSource takes it.
  virtual platform::Status SetAppImageUpdateSource(const platform::Context& ctx,
                                                   const std::string& name,
                                                   const std::string& source) = 0;
  // The whole settings value is replaced. A caller that reads with GetDaemonSettings and writes
  // back here does not get the single step that ChangeDaemonSettings gives, so a concurrent change
  // can be lost.
  virtual platform::Status SetDaemonSettings(const platform::Context& ctx,
                                             const api::DaemonSettings& settings) = 0;
  virtual platform::Status SetPriority(const platform::Context& ctx,
                                       const api::Priority& priority) = 0;
  // backend may be empty.
  virtual platform::Result<std::string> Uninstall(const platform::Context& ctx,
                                                  const std::string& package_id,
                                                  const api::Backend& backend) = 0;
  // As with the other batch calls, backend carries no note that it may be empty.
  virtual platform::Result<std::string> UninstallBatch(const platform::Context& ctx,
                                                       const std::vector<std::string>& package_ids,
                                                       const api::Backend& backend) = 0;
};

}  // namespace vendaro::port
