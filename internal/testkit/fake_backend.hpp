// Fake package backends whose optional capabilities are chosen by type:
//
//   auto flatpak = NewFake<WithBatch, WithAddons>("flatpak");
//
// is a port::Backend that also implements port::BatchBackend and service::AddonLister, and
// nothing else, so the facade's probes see exactly those capabilities. Every call is recorded
// (FakeCore), may be scripted to fail or to run a hook, and answers with the data set on it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/port/backend.hpp"
#include "internal/core/service/capabilities.hpp"
#include "internal/testkit/fake_core.hpp"
#include "pkg/vendaroapi/vendaroapi.hpp"

namespace vendaro::testkit {

// The package backend itself. Info reports the backend's name, available, scope "system".
class FakeBackend : public virtual FakeCore, public port::Backend {
 public:
  void SetInfo(api::BackendInfo info);
  void SetAvailable(bool available);
  void SetInstalled(std::vector<api::InstalledPackage> installed);
  void SetUpdates(std::vector<api::UpdateInfo> updates);
  // Search answers these hits whatever the query.
  void SetHits(std::vector<api::SearchResult> hits);
  // GetDetails answers this package; without one, a package with the asked id.
  void SetDetails(api::Package pkg);
  void SetRepositories(std::vector<api::Repository> repos);

  platform::Status AddRepository(const platform::Context&, const std::string& name,
                                 const std::string& url) override;
  platform::Status ApplyAllUpdates(const platform::Context&, const std::string& op) override;
  platform::Status ApplyUpdate(const platform::Context&, const std::string& op,
                               const std::string& id) override;
  platform::Result<std::vector<api::UpdateInfo>> CheckUpdates(const platform::Context&) override;
  platform::Status Clean(const platform::Context&) override;
  platform::Result<api::Package> GetDetails(const platform::Context&,
                                            const std::string& id) override;
  api::BackendInfo Info(const platform::Context&) override;
  platform::Status Install(const platform::Context&, const std::string& op,
                           const std::string& id) override;
  platform::Result<std::vector<api::InstalledPackage>> ListInstalled(
      const platform::Context&) override;
  platform::Result<std::vector<api::Repository>> ListRepositories(
      const platform::Context&) override;
  platform::Status Refresh(const platform::Context&) override;
  platform::Status Reinstall(const platform::Context&, const std::string& op,
                             const std::string& id) override;
  platform::Status RemoveRepository(const platform::Context&, const std::string& name) override;
  platform::Result<std::vector<api::SearchResult>> Search(const platform::Context&,
                                                          const std::string& query) override;
  platform::Status Uninstall(const platform::Context&, const std::string& op,
                             const std::string& id) override;

 private:
  std::optional<api::BackendInfo> info_;
  bool available_ = true;
  std::vector<api::InstalledPackage> installed_;
  std::vector<api::UpdateInfo> updates_;
  std::vector<api::SearchResult> hits_;
  std::optional<api::Package> details_;
  std::vector<api::Repository> repos_;
};

// ---- capabilities, one mix-in each ----

// Batch calls are recorded with the operation id and the ids joined with ", ".
class WithBatch : public virtual FakeCore, public port::BatchBackend {
 public:
  platform::Status ApplyUpdateBatch(const platform::Context&, const std::string& op,
                                    const std::vector<std::string>& ids) override;
  platform::Status InstallBatch(const platform::Context&, const std::string& op,
                                const std::vector<std::string>& ids) override;
  platform::Status UninstallBatch(const platform::Context&, const std::string& op,
                                  const std::vector<std::string>& ids) override;
};

class WithRefInstall : public virtual FakeCore, public port::RefInstaller {
 public:
  platform::Status InstallFlatpakref(const platform::Context&, const std::string& op,
                                     const std::string& text) override;
};

class WithServiceStarter : public virtual FakeCore, public port::ServiceStarter {
 public:
  platform::Status StartService(const platform::Context&) override;
};

class WithVersions : public virtual FakeCore, public port::VersionedBackend {
 public:
  void SetVersions(std::vector<api::AppImageVersion> versions);
  platform::Result<std::vector<api::AppImageVersion>> ListVersions(
      const platform::Context&, const std::string& name) override;
  platform::Status Rollback(const platform::Context&, const std::string& name,
                            const std::string& version) override;

 private:
  std::vector<api::AppImageVersion> versions_;
};

class WithUpdateSource : public virtual FakeCore, public port::UpdateSourceConfigurer {
 public:
  platform::Status ClearUpdateSource(const platform::Context&, const std::string& name) override;
  platform::Status SetUpdateSource(const platform::Context&, const std::string& name,
                                   const std::string& source) override;
};

class WithAddons : public virtual FakeCore, public service::AddonLister {
 public:
  void SetAddons(std::vector<api::AddonSummary> addons);
  platform::Result<std::vector<api::AddonSummary>> ListAddons(const platform::Context&,
                                                              const std::string& id) override;

 private:
  std::vector<api::AddonSummary> addons_;
};

class WithCategories : public virtual FakeCore, public service::CategoryLister {
 public:
  void SetCategories(std::vector<api::CategoryCount> categories);
  platform::Result<std::vector<api::CategoryCount>> ListCategories(
      const platform::Context&) override;

 private:
  std::vector<api::CategoryCount> categories_;
};

class WithCategorySearch : public virtual FakeCore, public service::CategorySearcher {
 public:
  void SetCategoryHits(const std::string& category, std::vector<api::SearchResult> hits);
  platform::Result<std::vector<api::SearchResult>> SearchByCategory(
      const platform::Context&, const std::string& category) override;

 private:
  std::map<std::string, std::vector<api::SearchResult>> hits_;
};

class WithNixPolicy : public virtual FakeCore, public service::NixPolicySetter {
 public:
  void SetPolicy(const api::NixPolicy& policy) override;
  std::optional<api::NixPolicy> NixPolicy() const;

 private:
  std::optional<api::NixPolicy> policy_;
};

class WithBrewPolicy : public virtual FakeCore, public service::BrewPolicySetter {
 public:
  void SetPolicy(const api::BrewPolicy& policy) override;
  std::optional<api::BrewPolicy> BrewPolicy() const;

 private:
  std::optional<api::BrewPolicy> policy_;
};

// The installation stamp is the text last set (empty at first).
class WithInstallationStamp : public virtual FakeCore, public service::InstallationWatcher {
 public:
  void SetStamp(std::string stamp);
  platform::Result<std::string> InstallationStamp() override;

 private:
  std::string stamp_;
};

// ListInstalledIDs answers the ids last set (none at first), apart from SetInstalled.
class WithInstalledIDs : public virtual FakeCore, public service::InstalledIDLister {
 public:
  void SetInstalledIDs(std::vector<std::string> ids);
  platform::Result<std::vector<std::string>> ListInstalledIDs(const platform::Context&) override;

 private:
  std::vector<std::string> ids_;
};

// The token is recorded as the argument of the "SetGitHubToken" call.
class WithGitHubToken : public virtual FakeCore, public service::GitHubTokenSetter {
 public:
  void SetGitHubToken(const std::string& token) override;
};

// A fake backend with exactly the capabilities Caps.
template <class... Caps>
class Fake final : public FakeBackend, public Caps... {
 public:
  explicit Fake(std::string name) { SetName(std::move(name)); }
};

template <class... Caps>
std::shared_ptr<Fake<Caps...>> NewFake(std::string name) {
  return std::make_shared<Fake<Caps...>>(std::move(name));
}

// Small record builders for tests.
api::SearchResult Hit(const api::Backend& backend, const std::string& id, const std::string& name,
                      const std::string& summary = "");
api::InstalledPackage InstalledEntry(const api::Backend& backend, const std::string& id,
                                     const std::string& app_id = "");

}  // namespace vendaro::testkit
