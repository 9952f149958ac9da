// A package backend and the optional capabilities the facade probes for with dynamic_cast.
// Every operation may be called from several tasks at once; implementations guard their
// own state.
#pragma once

#include <string>
#include <vector>

#include "internal/platform/context.hpp"
#include "internal/platform/error.hpp"
#include "pkg/vendaroapi/catalogue.hpp"
#include "pkg/vendaroapi/package.hpp"

namespace vendaro::port {

class Backend {
 public:
  virtual ~Backend() = default;

  virtual platform::Status AddRepository(const platform::Context& ctx, const std::string& name,
                                         const std::string& url) = 0;
  // Runs inside the facade's update-all operation and reports progress under operation_id.
  // ErrBackendUnavailable (through any wrapping) means this backend takes no part.
  virtual platform::Status ApplyAllUpdates(const platform::Context& ctx,
                                           const std::string& operation_id) = 0;
  virtual platform::Status ApplyUpdate(const platform::Context& ctx,
                                       const std::string& operation_id,
                                       const std::string& package_id) = 0;
  virtual platform::Result<std::vector<api::UpdateInfo>> CheckUpdates(
      const platform::Context& ctx) = 0;
  virtual platform::Status Clean(const platform::Context& ctx) = 0;
  // Without an error the package is present; the caller owns the record and may change it.
  virtual platform::Result<api::Package> GetDetails(const platform::Context& ctx,
                                                    const std::string& package_id) = 0;
  // Never fails; Available decides whether an install may pick this backend.
  virtual api::BackendInfo Info(const platform::Context& ctx) = 0;
  virtual platform::Status Install(const platform::Context& ctx, const std::string& operation_id,
                                   const std::string& package_id) = 0;
  // Each entry carries ID and, where known, AppID.
  virtual platform::Result<std::vector<api::InstalledPackage>> ListInstalled(
      const platform::Context& ctx) = 0;
  virtual platform::Result<std::vector<api::Repository>> ListRepositories(
      const platform::Context& ctx) = 0;
  virtual platform::Status Refresh(const platform::Context& ctx) = 0;
  virtual platform::Status Reinstall(const platform::Context& ctx, const std::string& operation_id,
                                     const std::string& package_id) = 0;
  virtual platform::Status RemoveRepository(const platform::Context& ctx,
                                            const std::string& name) = 0;
  // query exactly as the client sent it; each hit has at least ID, Name and Backend.
  virtual platform::Result<std::vector<api::SearchResult>> Search(const platform::Context& ctx,
                                                                  const std::string& query) = 0;
  virtual platform::Status Uninstall(const platform::Context& ctx, const std::string& operation_id,
                                     const std::string& package_id) = 0;
};

// Several packages in one operation.
class BatchBackend {
 public:
  virtual ~BatchBackend() = default;
  virtual platform::Status ApplyUpdateBatch(const platform::Context& ctx,
                                            const std::string& operation_id,
                                            const std::vector<std::string>& package_ids) = 0;
  virtual platform::Status InstallBatch(const platform::Context& ctx,
                                        const std::string& operation_id,
                                        const std::vector<std::string>& package_ids) = 0;
  virtual platform::Status UninstallBatch(const platform::Context& ctx,
                                          const std::string& operation_id,
                                          const std::vector<std::string>& package_ids) = 0;
};

// Installs from the whole text of a .flatpakref file.
class RefInstaller {
 public:
  virtual ~RefInstaller() = default;
  virtual platform::Status InstallFlatpakref(const platform::Context& ctx,
                                             const std::string& operation_id,
                                             const std::string& flatpakref) = 0;
};

// Starts the backend's service when the backend leaves the disabled-sources list.
class ServiceStarter {
 public:
  virtual ~ServiceStarter() = default;
  virtual platform::Status StartService(const platform::Context& ctx) = 0;
};

// Archived AppImage versions.
class VersionedBackend {
 public:
  virtual ~VersionedBackend() = default;
  virtual platform::Result<std::vector<api::AppImageVersion>> ListVersions(
      const platform::Context& ctx, const std::string& name) = 0;
  virtual platform::Status Rollback(const platform::Context& ctx, const std::string& name,
                                    const std::string& version) = 0;
};

// Per-AppImage update source overrides; source is the JSON form of the update providers'
// configuration, passed through unchanged.
class UpdateSourceConfigurer {
 public:
  virtual ~UpdateSourceConfigurer() = default;
  virtual platform::Status ClearUpdateSource(const platform::Context& ctx,
                                             const std::string& name) = 0;
  virtual platform::Status SetUpdateSource(const platform::Context& ctx, const std::string& name,
                                           const std::string& source) = 0;
};

}  // namespace vendaro::port
