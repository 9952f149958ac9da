#include "internal/testkit/fake_backend.hpp"

#include "internal/platform/strings.hpp"

namespace vendaro::testkit {

namespace {

// The value comes back only when Enter succeeded; otherwise its error is passed on and the value
// dropped, so a failing call never yields data. Value is a copy taken while the caller holds mu_,
// so later setters do not change it.
template <class T>
platform::Result<T> Answer(platform::Status st, T value) {
  if (!st) return platform::Fail(st.error());
  return value;
}

}  // namespace

// Once set, this record is what Info returns, so SetAvailable no longer changes Info's answer.
void FakeBackend::SetInfo(api::BackendInfo info) {
  std::lock_guard lock(mu_);
  info_ = std::move(info);
}

// Read by Info only while no record was given with SetInfo.
void FakeBackend::SetAvailable(bool available) {
  std::lock_guard lock(mu_);
  available_ = available;
}

void FakeBackend::SetInstalled(std::vector<api::InstalledPackage> installed) {
  std::lock_guard lock(mu_);
  installed_ = std::move(installed);
}

void FakeBackend::SetUpdates(std::vector<api::UpdateInfo> updates) {
  std::lock_guard lock(mu_);
  updates_ = std::move(updates);
}

void FakeBackend::SetHits(std::vector<api::SearchResult> hits) {
  std::lock_guard lock(mu_);
  hits_ = std::move(hits);
}

void FakeBackend::SetDetails(api::Package pkg) {
  std::lock_guard lock(mu_);
  details_ = std::move(pkg);
}

void FakeBackend::SetRepositories(std::vector<api::Repository> repos) {
  std::lock_guard lock(mu_);
  repos_ = std::move(repos);
}

platform::Status FakeBackend::AddRepository(const platform::Context&, const std::string& name,
                                            const std::string& url) {
  // Mutating calls have no canned data: their result is Enter's status alone, so a test makes them
  // fail only through Enter.
  return Enter("AddRepository", {name, url});
}

platform::Status FakeBackend::ApplyAllUpdates(const platform::Context&, const std::string& op) {
  return Enter("ApplyAllUpdates", {op});
}

platform::Status FakeBackend::ApplyUpdate(const platform::Context&, const std::string& op,
                                          const std::string& id) {
  return Enter("ApplyUpdate", {op, id});
}

platform::Result<std::vector<api::UpdateInfo>> FakeBackend::CheckUpdates(const platform::Context&) {
  // Enter runs before mu_ is taken, so it is not called with the lock held; every call here that
  // uses both keeps this order.
  auto st = Enter("CheckUpdates", {});
  std::lock_guard lock(mu_);
  return Answer(st, updates_);
}

platform::Status FakeBackend::Clean(const platform::Context&) { return Enter("Clean", {}); }

platform::Result<api::Package> FakeBackend::GetDetails(const platform::Context&,
                                                       const std::string& id) {
  auto st = Enter("GetDetails", {id});
  std::lock_guard lock(mu_);
  // Without SetDetails the answer is a package named after the requested id and this backend; with
  // it, the same stored package whatever id is asked.
  api::Package pkg;
  if (details_) {
    pkg = *details_;
  } else {
    pkg.ID = id;
    pkg.Name = id;
    pkg.Backend = Name();
  }
  return Answer(st, pkg);
}

api::BackendInfo FakeBackend::Info(const platform::Context&) {
  (void)Enter("Info", {});
  std::lock_guard lock(mu_);
  if (info_) return *info_;
  api::BackendInfo info;
  info.Backend = Name();
  info.Available = available_;
  info.Scope = api::kScopeSystem;
  return info;
}

platform::Status FakeBackend::Install(const platform::Context&, const std::string& op,
                                      const std::string& id) {
  return Enter("Install", {op, id});
}

platform::Result<std::vector<api::InstalledPackage>> FakeBackend::ListInstalled(
    const platform::Context&) {
  auto st = Enter("ListInstalled", {});
  std::lock_guard lock(mu_);
  return Answer(st, installed_);
}

platform::Result<std::vector<api::Repository>> FakeBackend::ListRepositories(
    const platform::Context&) {
  auto st = Enter("ListRepositories", {});
  std::lock_guard lock(mu_);
  return Answer(st, repos_);
}

platform::Status FakeBackend::Refresh(const platform::Context&) { return Enter("Refresh", {}); }

platform::Status FakeBackend::Reinstall(const platform::Context&, const std::string& op,
                                        const std::string& id) {
  return Enter("Reinstall", {op, id});
}

platform::Status FakeBackend::RemoveRepository(const platform::Context&, const std::string& name) {
  return Enter("RemoveRepository", {name});
}

platform::Result<std::vector<api::SearchResult>> FakeBackend::Search(const platform::Context&,
                                                                     const std::string& query) {
  // The query only reaches Enter; the same hits come back for any query.
  auto st = Enter("Search", {query});
  std::lock_guard lock(mu_);
  return Answer(st, hits_);
}

platform::Status FakeBackend::Uninstall(const platform::Context&, const std::string& op,
                                        const std::string& id) {
  return Enter("Uninstall", {op, id});
}

platform::Status WithBatch::ApplyUpdateBatch(const platform::Context&, const std::string& op,
                                             const std::vector<std::string>& ids) {
  // The ids reach Enter as one argument joined with ", ", so {"a", "b"} appears as "a, b".
  return Enter("ApplyUpdateBatch", {op, platform::Join(ids, ", ")});
}

platform::Status WithBatch::InstallBatch(const platform::Context&, const std::string& op,
                                         const std::vector<std::string>& ids) {
  return Enter("InstallBatch", {op, platform::Join(ids, ", ")});
}

platform::Status WithBatch::UninstallBatch(const platform::Context&, const std::string& op,
                                           const std::vector<std::string>& ids) {
  return Enter("UninstallBatch", {op, platform::Join(ids, ", ")});
}

platform::Status WithRefInstall::InstallFlatpakref(const platform::Context&, const std::string& op,
                                                   const std::string& text) {
  return Enter("InstallFlatpakref", {op, text});
}

platform::Status WithServiceStarter::StartService(const platform::Context&) {
  return Enter("StartService", {});
}

void WithVersions::SetVersions(std::vector<api::AppImageVersion> versions) {
  std::lock_guard lock(mu_);
  versions_ = std::move(versions);
}

platform::Result<std::vector<api::AppImageVersion>> WithVersions::ListVersions(
    const platform::Context&, const std::string& name) {
  auto st = Enter("ListVersions", {name});
  std::lock_guard lock(mu_);
  // The name only reaches Enter; the same versions list answers for any name.
  return Answer(st, versions_);
}

platform::Status WithVersions::Rollback(const platform::Context&, const std::string& name,
                                        const std::string& version) {
  return Enter("Rollback", {name, version});
}

platform::Status WithUpdateSource::ClearUpdateSource(const platform::Context&,
                                                     const std::string& name) {
  return Enter("ClearUpdateSource", {name});
}

platform::Status WithUpdateSource::SetUpdateSource(const platform::Context&,
                                                   const std::string& name,
                                                   const std::string& source) {
  return Enter("SetUpdateSource", {name, source});
}

void WithAddons::SetAddons(std::vector<api::AddonSummary> addons) {
  std::lock_guard lock(mu_);
  addons_ = std::move(addons);
}

platform::Result<std::vector<api::AddonSummary>> WithAddons::ListAddons(const platform::Context&,
                                                                        const std::string& id) {
  auto st = Enter("ListAddons", {id});
  std::lock_guard lock(mu_);
  return Answer(st, addons_);
}

void WithCategories::SetCategories(std::vector<api::CategoryCount> categories) {
  std::lock_guard lock(mu_);
  categories_ = std::move(categories);
}

platform::Result<std::vector<api::CategoryCount>> WithCategories::ListCategories(
    const platform::Context&) {
  auto st = Enter("ListCategories", {});
  std::lock_guard lock(mu_);
  return Answer(st, categories_);
}

void WithCategorySearch::SetCategoryHits(const std::string& category,
                                         std::vector<api::SearchResult> hits) {
  std::lock_guard lock(mu_);
  // Each category keeps its own list; setting one again replaces it.
  hits_[category] = std::move(hits);
}

platform::Result<std::vector<api::SearchResult>> WithCategorySearch::SearchByCategory(
    const platform::Context&, const std::string& category) {
  auto st = Enter("SearchByCategory", {category});
  std::lock_guard lock(mu_);
  auto it = hits_.find(category);
  // A category never given to SetCategoryHits answers with an empty list, not an error, as long as
  // Enter succeeds.
  return Answer(st, it == hits_.end() ? std::vector<api::SearchResult>{} : it->second);
}

void WithNixPolicy::SetPolicy(const api::NixPolicy& policy) {
  (void)Enter("SetNixPolicy", {});
  std::lock_guard lock(mu_);
  policy_ = policy;
}

std::optional<api::NixPolicy> WithNixPolicy::NixPolicy() const {
  std::lock_guard lock(mu_);
  return policy_;
}

void WithBrewPolicy::SetPolicy(const api::BrewPolicy& policy) {
  (void)Enter("SetBrewPolicy", {});
  std::lock_guard lock(mu_);
  policy_ = policy;
}

std::optional<api::BrewPolicy> WithBrewPolicy::BrewPolicy() const {
  std::lock_guard lock(mu_);
  return policy_;
}

void WithInstallationStamp::SetStamp(std::string stamp) {
  std::lock_guard lock(mu_);
  stamp_ = std::move(stamp);
}

platform::Result<std::string> WithInstallationStamp::InstallationStamp() {
  // Takes no context; the answer is the value SetStamp stored last.
  auto st = Enter("InstallationStamp", {});
  std::lock_guard lock(mu_);
  return Answer(st, stamp_);
}

void WithInstalledIDs::SetInstalledIDs(std::vector<std::string> ids) {
  std::lock_guard lock(mu_);
  ids_ = std::move(ids);
}

platform::Result<std::vector<std::string>> WithInstalledIDs::ListInstalledIDs(
    const platform::Context&) {
  auto st = Enter("ListInstalledIDs", {});
  std::lock_guard lock(mu_);
  return Answer(st, ids_);
}

void WithGitHubToken::SetGitHubToken(const std::string& token) {
  (void)Enter("SetGitHubToken", {token});
}

api::SearchResult Hit(const api::Backend& backend, const std::string& id, const std::string& name,
                      const std::string& summary) {
  // Fills only the id, name, summary and backend; every other field keeps its default.
  api::SearchResult hit;
  hit.ID = id;
  hit.Name = name;
  hit.Summary = summary;
  hit.Backend = backend;
  return hit;
}

api::InstalledPackage InstalledEntry(const api::Backend& backend, const std::string& id,
                                     const std::string& app_id) {
  // Name repeats the id and the scope is system; AppID is set apart for tests that look packages
  // up by application id.
  api::InstalledPackage pkg;
  pkg.ID = id;
  pkg.Name = id;
  pkg.AppID = app_id;
  pkg.Backend = backend;
  pkg.Scope = api::kScopeSystem;
  return pkg;
}

}  // namespace vendaro::testkit
