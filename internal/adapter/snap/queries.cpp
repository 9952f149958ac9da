// Store search, details, available updates and the installed applications.
#include <map>
#include <utility>

#include "internal/adapter/snap/snap.hpp"
#include "internal/platform/strings.hpp"
#include "pkg/vendaroapi/errors.hpp"

namespace vendaro::snap {

using platform::Context;
using platform::Fail;
using platform::Result;

api::SearchResult storeHit(const snapInfo& s) {
  api::SearchResult hit;
  // Assigning through the base reference fills the package part of the hit. Source is set
  // afterwards.
  static_cast<api::Package&>(hit) = toPackage(s);
  hit.Source = kStoreSource;
  return hit;
}

Result<std::vector<api::SearchResult>> Adapter::Search(const Context& ctx,
                                                       const std::string& text) {
  if (!installed()) return Fail(api::ErrBackendUnavailable());
  const std::string_view q = platform::TrimSpace(text);
  std::vector<api::SearchResult> hits;
  // A blank or whitespace-only query returns no hits without calling snapd.
  if (q.empty()) return hits;
  std::vector<snapInfo> found;
  if (auto st = api_->get(ctx, "/v2/find", {{"q", std::string(q)}}, found); !st) {
    return Fail(platform::Wrap("snap find", st.error()));
  }
  for (const auto& s : found) {
    // Only snaps of type "app" become hits. Other types that the store returns are dropped.
    if (s.type == "app") hits.push_back(storeHit(s));
  }
  return hits;
}

Result<std::vector<snapInfo>> Adapter::storeEntries(const Context& ctx,
                                                    const std::string& name) const {
  std::vector<snapInfo> found;
  // The transport error is passed on unwrapped, because GetDetails adds its own prefix.
  if (auto st = api_->get(ctx, "/v2/find", {{"name", name}}, found); !st) return Fail(st.error());
  if (found.empty()) {
    const auto& shared = api::ErrPackageNotFound();
    return Fail(platform::WrapText(shared.What() + ": " + name, shared));
  }
  return found;
}

Result<api::Package> Adapter::GetDetails(const Context& ctx, const std::string& package_id) {
  if (!installed()) return Fail(api::ErrBackendUnavailable());
  // Validating first means an invalid id fails before any request is made.
  auto path = snapPath(package_id);
  if (!path) return Fail(platform::Wrap("snap details", path.error()));

  snapInfo local;
  // A failed local lookup is read as the snap not being installed, and its error is discarded.
  const bool have_local = api_->get(ctx, *path, {}, local).has_value();

  auto store = storeEntries(ctx, package_id);
  if (store) {
    // Only the first store entry is used. When the snap is also installed, its local version,
    // installed size and desktop IDs replace the store's.
    api::Package pkg = toPackage(store->front());
    if (have_local) {
      pkg.Version = local.version;
      pkg.InstalledSize = local.installed_size;
      pkg.DesktopIDs = desktopIDs(local);
    }
    return pkg;
  }
  // If the store lookup fails but the snap is installed, the local record alone is returned. The
  // store error surfaces only when both lookups fail.
  if (have_local) return toPackage(local);
  return Fail(platform::Wrap("snap details", store.error()));
}

Result<std::vector<api::UpdateInfo>> Adapter::CheckUpdates(const Context& ctx) {
  if (!installed()) return Fail(api::ErrBackendUnavailable());
  std::vector<snapInfo> offered;
  if (auto st = api_->get(ctx, "/v2/find", {{"select", "refresh"}}, offered); !st) {
    return Fail(platform::Wrap("snap refresh check", st.error()));
  }
  std::vector<api::UpdateInfo> updates;
  // When nothing is offered, the installed list is never requested.
  if (offered.empty()) return updates;

  std::vector<snapInfo> local;
  if (auto st = api_->get(ctx, "/v2/snaps", {}, local); !st) {
    return Fail(platform::Wrap("snap list", st.error()));
  }
  std::map<std::string, std::string> installed_version;
  for (const auto& s : local) installed_version[s.name] = s.version;

  for (const auto& s : offered) {
    api::UpdateInfo u;
    u.PackageID = s.name;
    u.Name = displayName(s);
    u.Backend = kBackend;
    u.Scope = api::kScopeSystem;
    // A snap that is offered but missing from the local list keeps an empty CurrentVersion.
    if (auto it = installed_version.find(s.name); it != installed_version.end()) {
      u.CurrentVersion = it->second;
    }
    u.NewVersion = s.version;
    u.DownloadSize = s.download_size;
    updates.push_back(std::move(u));
  }
  return updates;
}

Result<std::vector<api::InstalledPackage>> Adapter::ListInstalled(const Context& ctx) {
  if (!installed()) return Fail(api::ErrBackendUnavailable());
  std::vector<snapInfo> local;
  if (auto st = api_->get(ctx, "/v2/snaps", {}, local); !st) {
    return Fail(platform::Wrap("snap list", st.error()));
  }
  std::vector<api::InstalledPackage> out;
  for (const auto& s : local) {
    // Snaps that are not apps, or that have no launchable app, are left out of the installed list.
    if (s.type != "app" || !launchable(s)) continue;
    api::InstalledPackage p;
    static_cast<api::Package&>(p) = toPackage(s);
    p.InstalledAt = s.install_date;
    p.Scope = api::kScopeSystem;
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace vendaro::snap
