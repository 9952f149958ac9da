// The request operations: one member call each, by the wire rules of the daemons' objects.
#include "pkg/vendaroapi/client/client.hpp"

namespace vendaro::api::client {

namespace bus = platform::bus;
using platform::Fail;
using platform::Result;
using platform::Status;

namespace {

// Builds the call body as a tuple of strings in argument order. For example, Texts({id, backend})
// gives a two-string tuple that matches a member whose input is "ss".
bus::Variant Texts(std::initializer_list<std::string_view> texts) {
  std::vector<bus::Variant> items;
  for (std::string_view t : texts) items.push_back(bus::Variant::String(t));
  return bus::Variant::Tuple(items);
}

// A value as one JSON text, or the failure wrapped with what.
template <class T>
Result<std::string> Marshal(const T& value, std::string_view what) {
  // An exception thrown while encoding is turned into a failed Result, so callers never see the
  // throw.
  try {
    return platform::EncodeJson(value);
  } catch (const std::exception& e) {
    return Fail(platform::Wrap(what, platform::Error(e.what())));
  }
}

// The settings as SetDaemonSettings sends them: every member, also those that are false,
// zero or empty, and "disabled" as [] when there is none. The daemon merges what it receives
// onto its settings, so a member left out (as the record's own JSON form leaves out empty
// ones) would keep the daemon's value, and a null list would clear it.
platform::Json WholeSettings(const api::DaemonSettings& s) {
  using platform::Json;
  using platform::Put;
  // The keys here must stay the same as the field tables in daemon_settings.cpp. A member added
  // there but not here would never be sent by SetDaemonSettings.
  Json poller = Json::object(), updates = Json::object(), os = Json::object();
  Put(poller, "interval", s.Poller.Interval);
  Put(poller, "notify", s.Poller.Notify);
  Put(updates, "auto", s.Updates.Auto);
  Put(updates, "cron", s.Updates.Cron);
  Put(os, "check", s.OS.Check);
  Put(os, "auto", s.OS.Auto);
  const api::NixPolicy& n = s.Backend.Nix;
  Json nix = Json::object();
  Put(nix, "allow_unfree", n.AllowUnfree);
  Put(nix, "allow_broken", n.AllowBroken);
  Put(nix, "allow_insecure", n.AllowInsecure);
  Put(nix, "accept_license", n.AcceptLicense);
  Put(nix, "show_developer_packages", n.ShowDeveloperPackages);
  Put(nix, "keep_history_days", n.KeepHistoryDays);
  Json brew = Json::object(), appimage = Json::object();
  Put(brew, "no_auto_update", s.Backend.Brew.NoAutoUpdate);
  Put(brew, "no_analytics", s.Backend.Brew.NoAnalytics);
  Put(brew, "no_install_cleanup", s.Backend.Brew.NoInstallCleanup);
  Put(appimage, "has_github_token", s.Backend.AppImage.HasGitHubToken);
  Json sources = Json::object(), map = Json::object();
  Put(sources, "disabled", s.Sources.Disabled.value_or(std::vector<api::Backend>{}));
  Put(map, "url", s.VendaroMap.URL);
  Json out = Json::object();
  out["poller"] = std::move(poller);
  out["updates"] = std::move(updates);
  out["os"] = std::move(os);
  // The three backend policies go into one nested object under "backend", with the same keys that
  // kBackendPolicies reads.
  out["backend"] =
      Json{{"nix", std::move(nix)}, {"brew", std::move(brew)}, {"appimage", std::move(appimage)}};
  out["sources"] = std::move(sources);
  out["vendaromap"] = std::move(map);
  return out;
}

}  // namespace

// The ids travel as one JSON text in the first string argument and the backend as the second. For
// example, {"a","b"} is sent as ["a","b"]. A marshal failure returns before any call is made. The
// member name also serves as the error label.
Result<std::string> Client::batch(const Ctx& ctx, std::string_view member,
                                  const std::vector<std::string>& ids,
                                  const api::Backend& backend) {
  auto json = Marshal(ids, "marshal app ids");
  if (!json) return Fail(json.error());
  return text(ctx, member, Texts({*json, backend}), member);
}

// The last argument labels failures. The system test checks that such errors start with the label,
// as in "list repositories: ".
Result<std::vector<api::SearchResult>> Client::Search(const Ctx& ctx, const std::string& query) {
  return decoded<std::vector<api::SearchResult>>(ctx, "Search", Texts({query}), "search");
}

Result<std::vector<api::SearchResult>> Client::SearchByCategory(const Ctx& ctx,
                                                                const std::string& category) {
  return decoded<std::vector<api::SearchResult>>(ctx, "SearchByCategory", Texts({category}),
                                                 "search by category");
}

Result<api::Package> Client::GetDetails(const Ctx& ctx, const std::string& id,
                                        const api::Backend& backend) {
  return decoded<api::Package>(ctx, "GetDetails", Texts({id, backend}), "get details");
}

Result<std::vector<api::AddonSummary>> Client::ListAddons(const Ctx& ctx, const std::string& id,
                                                          const api::Backend& backend) {
  return decoded<std::vector<api::AddonSummary>>(ctx, "ListAddons", Texts({id, backend}),
                                                 "list addons");
}

Result<std::string> Client::Install(const Ctx& ctx, const std::string& id,
                                    const api::Backend& backend) {
  // Returns the reply string without parsing it. The system test expects a 36-character id and
  // finds that same id in the progress and completion signals that follow.
  return text(ctx, "Install", Texts({id, backend}), "install");
}

Result<std::string> Client::InstallFlatpakref(const Ctx& ctx, const std::string& ref) {
  return text(ctx, "InstallFlatpakref", Texts({ref}), "install flatpakref");
}

Result<std::string> Client::Uninstall(const Ctx& ctx, const std::string& id,
                                      const api::Backend& backend) {
  return text(ctx, "Uninstall", Texts({id, backend}), "uninstall");
}

Result<std::string> Client::Reinstall(const Ctx& ctx, const std::string& id,
                                      const api::Backend& backend) {
  return text(ctx, "Reinstall", Texts({id, backend}), "reinstall");
}

Result<std::string> Client::InstallBatch(const Ctx& ctx, const std::vector<std::string>& ids,
                                         const api::Backend& backend) {
  return batch(ctx, "InstallBatch", ids, backend);
}

Result<std::string> Client::UninstallBatch(const Ctx& ctx, const std::vector<std::string>& ids,
                                           const api::Backend& backend) {
  return batch(ctx, "UninstallBatch", ids, backend);
}

Result<std::string> Client::ApplyUpdateBatch(const Ctx& ctx, const std::vector<std::string>& ids,
                                             const api::Backend& backend) {
  return batch(ctx, "ApplyUpdateBatch", ids, backend);
}

Result<std::vector<api::UpdateInfo>> Client::CheckUpdates(const Ctx& ctx) {
  // A default Variant is the empty body used for members whose input signature is "".
  return decoded<std::vector<api::UpdateInfo>>(ctx, "CheckUpdates", bus::Variant(),
                                               "check updates");
}

Result<std::string> Client::ApplyUpdate(const Ctx& ctx, const std::string& id,
                                        const api::Backend& backend) {
  return text(ctx, "ApplyUpdate", Texts({id, backend}), "apply update");
}

Result<std::string> Client::ApplyAllUpdates(const Ctx& ctx) {
  return text(ctx, "ApplyAllUpdates", bus::Variant(), "apply all updates");
}

Result<std::vector<api::Operation>> Client::ListActiveOperations(const Ctx& ctx) {
  return decoded<std::vector<api::Operation>>(ctx, "ListActiveOperations", bus::Variant(),
                                              "list active operations");
}

Result<std::vector<api::InstalledPackage>> Client::ListInstalled(const Ctx& ctx) {
  return decoded<std::vector<api::InstalledPackage>>(ctx, "ListInstalled", bus::Variant(),
                                                     "list installed");
}

Result<std::vector<api::EntryDuplicate>> Client::ListEntryDuplicates(const Ctx& ctx) {
  return decoded<std::vector<api::EntryDuplicate>>(ctx, "ListEntryDuplicates", bus::Variant(),
                                                   "list entry duplicates");
}

Result<std::vector<api::Repository>> Client::ListRepositories(const Ctx& ctx,
                                                              const api::Backend& backend) {
  return decoded<std::vector<api::Repository>>(ctx, "ListRepositories", Texts({backend}),
                                               "list repositories");
}

Result<bool> Client::AddRepository(const Ctx& ctx, const api::Backend& backend,
                                   const std::string& name, const std::string& url) {
  // Used for the two members whose output is "b". The daemon's boolean is returned as the value.
  return boolean(ctx, "AddRepository", Texts({backend, name, url}), "add repository");
}

Result<bool> Client::RemoveRepository(const Ctx& ctx, const api::Backend& backend,
                                      const std::string& name) {
  return boolean(ctx, "RemoveRepository", Texts({backend, name}), "remove repository");
}

Result<std::vector<api::BackendInfo>> Client::ListBackends(const Ctx& ctx) {
  return decoded<std::vector<api::BackendInfo>>(ctx, "ListBackends", bus::Variant(),
                                                "list backends");
}

Result<std::vector<api::CategoryCount>> Client::ListCategories(const Ctx& ctx) {
  return decoded<std::vector<api::CategoryCount>>(ctx, "ListCategories", bus::Variant(),
                                                  "list categories");
}

// Members with no output reply with nothing to decode, so only success or failure is returned.
Status Client::Refresh(const Ctx& ctx) { return raw(ctx, "Refresh", bus::Variant()); }

Status Client::Clean(const Ctx& ctx) { return raw(ctx, "Clean", bus::Variant()); }

Result<api::EffectivePriority> Client::GetPriority(const Ctx& ctx) {
  return decoded<api::EffectivePriority>(ctx, "GetPriority", bus::Variant(), "get priority");
}

Status Client::SetPriority(const Ctx& ctx, const api::Priority& priority) {
  // Encoding happens before the call, so a priority that cannot be encoded is never sent.
  auto json = Marshal(priority, "marshal priority");
  if (!json) return Fail(json.error());
  return raw(ctx, "SetPriority", Texts({*json}));
}

Status Client::ResetPriority(const Ctx& ctx) { return raw(ctx, "ResetPriority", bus::Variant()); }

Status Client::SetAppImageUpdateSource(const Ctx& ctx, const std::string& id,
                                       const std::string& source) {
  return raw(ctx, "SetAppImageUpdateSource", Texts({id, source}));
}

Status Client::ClearAppImageUpdateSource(const Ctx& ctx, const std::string& id) {
  return raw(ctx, "ClearAppImageUpdateSource", Texts({id}));
}

Result<std::vector<api::AppImageVersion>> Client::ListAppImageVersions(const Ctx& ctx,
                                                                       const std::string& id) {
  return decoded<std::vector<api::AppImageVersion>>(ctx, "ListAppImageVersions", Texts({id}),
                                                    "list versions");
}

Status Client::RollbackAppImage(const Ctx& ctx, const std::string& id, const std::string& version) {
  return raw(ctx, "RollbackAppImage", Texts({id, version}));
}

Result<api::DaemonSettings> Client::GetDaemonSettings(const Ctx& ctx) {
  return decoded<api::DaemonSettings>(ctx, "GetDaemonSettings", bus::Variant(),
                                      "get daemon settings");
}

Status Client::SetDaemonSettings(const Ctx& ctx, const api::DaemonSettings& settings) {
  // Sends the full form from WholeSettings rather than the record's own JSON form. The own form
  // leaves out empty members, and the daemon would then keep its current values for them.
  return raw(ctx, "SetDaemonSettings", Texts({platform::DumpJson(WholeSettings(settings))}));
}

Status Client::SetAppImageGitHubToken(const Ctx& ctx, const std::string& token) {
  return raw(ctx, "SetAppImageGitHubToken", Texts({token}));
}

Status Client::AcceptNixLicense(const Ctx& ctx, const std::vector<std::string>& names) {
  // The names are sent as one JSON list in a single string argument.
  auto json = Marshal(names, "marshal packages");
  if (!json) return Fail(json.error());
  return raw(ctx, "AcceptNixLicense", Texts({*json}));
}

}  // namespace vendaro::api::client
