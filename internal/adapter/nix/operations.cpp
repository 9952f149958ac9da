// Installing, removing and updating, repositories, refresh and cleaning.
#include <algorithm>

#include "internal/adapter/nix/nix.hpp"
#include "internal/platform/strings.hpp"
#include "pkg/vendaroapi/errors.hpp"

namespace vendaro::nix {

using platform::Context;
using platform::Fail;
using platform::Status;

namespace {

constexpr char kInstallable[] = "nixpkgs#";

Status checkIDs(const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    if (auto st = checkArg("package id", id); !st) return st;
  }
  return platform::Ok();
}

// The names of the profile's elements, in order.
std::vector<std::string> elementNames(const std::vector<profileElement>& elements) {
  std::vector<std::string> names;
  for (const auto& e : elements) names.push_back(e.name);
  return names;
}

// The matcher of a line "warning: '<matcher>' does not match any packages", which nix
// prints (exiting 0) for a removal that found nothing to remove; empty for other lines.
std::string unmatchedName(std::string_view line) {
  line = platform::TrimSpace(line);
  constexpr std::string_view kStart = "warning: '";
  constexpr std::string_view kEnd = "' does not match any packages";
  if (!line.starts_with(kStart)) return "";
  line.remove_prefix(kStart.size());
  const auto end = line.rfind(kEnd);
  if (end == std::string_view::npos) return "";
  return std::string(line.substr(0, end));
}

}  // namespace

Status Adapter::runRemoval(const Context& ctx, const std::string& opID,
                           const std::vector<std::string>& ids) const {
  if (auto st = checkIDs(ids); !st) return st;
  std::vector<std::string> args = {"profile", "remove"};
  args.insert(args.end(), ids.begin(), ids.end());
  std::vector<std::string> unmatched;
  auto st = runOperation(ctx, opID, args, [&](std::string_view line) {
    if (std::string name = unmatchedName(line); !name.empty()) unmatched.push_back(name);
  });
  if (!st) return st;
  std::vector<std::string> missing;
  for (const auto& id : ids) {
    if (std::find(unmatched.begin(), unmatched.end(), id) != unmatched.end()) {
      missing.push_back(id);
    }
  }
  if (missing.empty()) return platform::Ok();
  return Fail(
      platform::WrapText(api::ErrPackageNotFound().What() + ": " + platform::Join(missing, ", "),
                         api::ErrPackageNotFound()));
}

// One tracked command: args, then each id (behind prefix), in the order given. Every id is
// checked before anything runs.
Status Adapter::runOnIDs(const Context& ctx, const std::string& opID, std::vector<std::string> args,
                         const std::vector<std::string>& ids, const char* prefix) const {
  if (auto st = checkIDs(ids); !st) return st;
  for (const auto& id : ids) args.push_back(prefix + id);
  return runOperation(ctx, opID, args);
}

Status Adapter::Install(const Context& ctx, const std::string& opID, const std::string& id) {
  return runOnIDs(ctx, opID, {"profile", "add"}, {id}, kInstallable);
}

Status Adapter::InstallBatch(const Context& ctx, const std::string& opID,
                             const std::vector<std::string>& ids) {
  return runOnIDs(ctx, opID, {"profile", "add"}, ids, kInstallable);
}

Status Adapter::Uninstall(const Context& ctx, const std::string& opID, const std::string& id) {
  return runRemoval(ctx, opID, {id});
}

Status Adapter::UninstallBatch(const Context& ctx, const std::string& opID,
                               const std::vector<std::string>& ids) {
  return runRemoval(ctx, opID, ids);
}

Status Adapter::ApplyUpdate(const Context& ctx, const std::string& opID, const std::string& id) {
  return runOnIDs(ctx, opID, {"profile", "upgrade"}, {id}, "");
}

Status Adapter::ApplyUpdateBatch(const Context& ctx, const std::string& opID,
                                 const std::vector<std::string>& ids) {
  return runOnIDs(ctx, opID, {"profile", "upgrade"}, ids, "");
}

Status Adapter::ApplyAllUpdates(const Context& ctx, const std::string& opID) {
  return runOperation(ctx, opID, {"profile", "upgrade", "--all"});
}

// Remove, then add again from where the element came from: its own flake and attribute
// path as the profile lists them (nixpkgs#<id> when the listing does not say). When the add
// fails (offline, a licence to accept, a build error) the profile goes back to the
// generation before the removal, so the package stays installed; a failed add makes no
// generation of its own. A removal that matched nothing made no generation either, and
// stepping back then would undo an older, unrelated change: the listings before and after
// tell the two apart.
Status Adapter::Reinstall(const Context& ctx, const std::string& opID, const std::string& id) {
  if (auto st = checkArg("package id", id); !st) return st;
  const auto before = listProfileElements(ctx);
  std::string installable = kInstallable + id;
  if (before) {
    const auto it = std::find_if(before->begin(), before->end(),
                                 [&](const profileElement& e) { return e.id == id; });
    if (it != before->end() && !it->originalURL.empty() && !it->attrPath.empty()) {
      installable = it->originalURL + "#" + it->attrPath;
    }
  }
  if (auto st = checkArg("flake reference", installable); !st) return st;
  if (auto st = runRemoval(ctx, opID, {id}); !st) return st;
  auto added = runOperation(ctx, opID, {"profile", "add", installable});
  if (added) return added;
  // The rollback runs even when the request was cancelled: it only switches a link.
  auto [rollback_ctx, cancel] =
      platform::WithTimeout(Context::Background(), std::chrono::seconds(60));
  const auto after = listProfileElements(rollback_ctx);
  if (before && after && elementNames(*before) == elementNames(*after)) {
    cancel();
    logWarn("nix reinstall removed nothing", {{"backend", kBackend}, {"attr", id}});
    return added;
  }
  auto back = runOperation(rollback_ctx, opID, {"profile", "rollback"});
  cancel();
  if (!back) {
    logWarn("nix reinstall rollback failed",
            {{"backend", kBackend}, {"attr", id}, {"error", back.error()}});
    return Fail(platform::WrapText(fmt::format("{} (the removed package could not be put back: {})",
                                               added.error().What(), back.error().What()),
                                   added.error()));
  }
  return added;
}

std::vector<api::Repository> parseRegistryList(std::string_view out, const api::Scope& scope) {
  std::vector<api::Repository> repos;
  for (const auto& raw : platform::Split(platform::TrimSpace(out), "\n")) {
    const std::string_view line = platform::TrimSpace(raw);
    if (line.empty()) continue;
    const auto fields = platform::Fields(line);
    if (fields.size() < 3) continue;
    std::string name = fields[1];
    if (name.starts_with("flake:")) name.erase(0, 6);
    const std::vector<std::string> url_parts(fields.begin() + 2, fields.end());
    api::Repository r;
    r.ID = name;
    r.Name = name;
    r.URL = platform::Join(url_parts, " ");
    r.Backend = kBackend;
    r.Scope = scope;
    r.Enabled = true;
    repos.push_back(std::move(r));
  }
  return repos;
}

platform::Result<std::vector<api::Repository>> Adapter::ListRepositories(const Context& ctx) {
  auto out = capture(ctx, {"registry", "list"});
  if (!out) return Fail(platform::Wrap("nix registry list", out.error()));
  return parseRegistryList(*out, scope_);
}

Status Adapter::AddRepository(const Context& ctx, const std::string& name, const std::string& url) {
  if (auto st = checkArg("registry name", name); !st) return st;
  if (auto st = checkArg("flake reference", url); !st) return st;
  return run(ctx, {"registry", "add", name, url});
}

Status Adapter::RemoveRepository(const Context& ctx, const std::string& name) {
  if (auto st = checkArg("registry name", name); !st) return st;
  return run(ctx, {"registry", "remove", name});
}

Status Adapter::Refresh(const Context& ctx) {
  if (auto st = run(ctx, {"flake", "update", "--flake", kNixpkgsFlake}); !st) {
    logWarn("nix flake update failed", {{"backend", kBackend}, {"error", st.error()}});
  }
  if (auto st = refreshMeta(ctx); !st) {
    logWarn("nix meta refresh had errors", {{"backend", kBackend}, {"error", st.error()}});
  }
  return platform::Ok();
}

Status Adapter::Clean(const Context& ctx) {
  if (!platform::process::LookPath(options_.program)) return Fail(api::ErrBackendUnavailable());
  const api::NixPolicy policy = snapshot();
  if (policy.KeepHistoryDays >= 0) {
    std::vector<std::string> args = {"profile", "wipe-history"};
    if (policy.KeepHistoryDays > 0) {
      args.push_back("--older-than");
      args.push_back(fmt::format("{}d", policy.KeepHistoryDays));
    }
    if (auto st = run(ctx, args); !st) return Fail(platform::Wrap("nix wipe-history", st.error()));
  }
  if (auto st = run(ctx, {"store", "gc"}); !st) {
    return Fail(platform::Wrap("nix store gc", st.error()));
  }
  return platform::Ok();
}

}  // namespace vendaro::nix
