// Installing, removing and refreshing snaps, and removing revisions that are not active: each
// an action request to snapd whose change is followed to its end.
#include <set>
#include <utility>

#include "internal/adapter/snap/snap.hpp"
#include "pkg/vendaroapi/errors.hpp"

namespace vendaro::snap {

using platform::Context;
using platform::Fail;
using platform::Status;

Status Adapter::run(const Context& ctx, const std::string& path, const progressFunc& progress,
                    const std::string& action, bool classic, const std::string& revision) const {
  if (!installed()) return Fail(api::ErrBackendUnavailable());
  snapAction body{.action = action, .classic = classic, .revision = revision};
  auto change_id = api_->post(ctx, path, platform::EncodeValue(body));
  if (!change_id) {
    return Fail(platform::Wrap("snap " + action, change_id.error()));
  }
  if (change_id->empty()) return platform::Ok();
  return api_->waitChange(ctx, *change_id, progress);
}

progressFunc Adapter::progress(const std::string& operation_id) const {
  if (!emitter_) return nullptr;
  return [emitter = emitter_, operation_id](const std::string& label, double fraction) {
    emitter->EmitProgress(operation_id, fraction, label);
  };
}

Status Adapter::runOnSnap(const Context& ctx, const std::string& operation_id,
                          const std::string& name, const std::string& action, bool classic) const {
  if (!installed()) return Fail(api::ErrBackendUnavailable());
  auto path = snapPath(name);
  if (!path) {
    return Fail(platform::Wrap("snap " + action, path.error()));
  }
  return run(ctx, *path, progress(operation_id), action, classic, "");
}

Status Adapter::Install(const Context& ctx, const std::string& operation_id,
                        const std::string& package_id) {
  auto st = runOnSnap(ctx, operation_id, package_id, "install", false);
  if (st) return st;
  const apiError* refusal = platform::As<apiError>(st.error());
  if (refusal == nullptr || refusal->kind != "snap-needs-classic") return st;
  return runOnSnap(ctx, operation_id, package_id, "install", true);
}

Status Adapter::Uninstall(const Context& ctx, const std::string& operation_id,
                          const std::string& package_id) {
  return runOnSnap(ctx, operation_id, package_id, "remove", false);
}

Status Adapter::ApplyUpdate(const Context& ctx, const std::string& operation_id,
                            const std::string& package_id) {
  return runOnSnap(ctx, operation_id, package_id, "refresh", false);
}

Status Adapter::ApplyAllUpdates(const Context& ctx, const std::string& operation_id) {
  return run(ctx, "/v2/snaps", progress(operation_id), "refresh", false, "");
}

Status Adapter::Reinstall(const Context& ctx, const std::string& operation_id,
                          const std::string& package_id) {
  // snapd cannot put a removed snap back by itself, so the store must still offer it before
  // anything is removed: a snap installed from a file, one the store has withdrawn, or a store
  // out of reach would otherwise leave the snap uninstalled.
  if (!installed()) return Fail(api::ErrBackendUnavailable());
  if (auto path = snapPath(package_id); !path) {
    return Fail(platform::Wrap("snap reinstall", path.error()));
  }
  if (auto store = storeEntries(ctx, package_id); !store) {
    return Fail(platform::Wrap("snap reinstall", store.error()));
  }
  if (auto st = Uninstall(ctx, operation_id, package_id); !st) return st;
  return Install(ctx, operation_id, package_id);
}

Status Adapter::Clean(const Context& ctx) {
  if (!installed()) return platform::Ok();
  // Every revision, and the current revision of each snap: a disabled snap's current
  // revision is not "active" either, and removing it would remove the snap.
  std::vector<snapInfo> all, current;
  for (auto [list, query] :
       {std::pair{&all, query{{"select", "all"}}}, std::pair{&current, query{}}}) {
    if (auto st = api_->get(ctx, "/v2/snaps", query, *list); !st) {
      if (platform::Is(st.error(), api::ErrBackendUnavailable())) return platform::Ok();
      return Fail(platform::Wrap("snap list", st.error()));
    }
  }
  std::set<std::pair<std::string, std::string>> keep;
  for (const auto& s : current) keep.insert({s.name, s.revision});
  for (const auto& s : all) {
    if (s.status == "active" || keep.contains({s.name, s.revision})) continue;
    auto path = snapPath(s.name);
    if (!path) return Fail(platform::Wrap("snap remove", path.error()));
    if (auto st = run(ctx, *path, nullptr, "remove", false, s.revision); !st) return st;
  }
  return platform::Ok();
}

}  // namespace vendaro::snap
