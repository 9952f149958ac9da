#include "pkg/vendaroapi/daemon_settings.hpp"

#include "pkg/vendaroapi/json_members.hpp"

namespace vendaro::api {

using platform::Json;
using platform::Put;
using platform::PutOmitEmpty;
using platform::Status;

DaemonSettings DefaultDaemonSettings() {
  DaemonSettings s;
  s.Poller.Interval = "24h";
  s.Poller.Notify = true;
  s.OS.Check = true;
  s.Backend.Brew.NoAutoUpdate = true;
  s.Backend.Brew.NoAnalytics = true;
  s.Backend.Brew.NoInstallCleanup = true;
  s.Sources.Disabled = std::vector<api::Backend>{"snap"};
  return s;
}

void ToJson(Json& out, const PollerSettings& v) {
  PutOmitEmpty(out, "interval", v.Interval);
  PutOmitEmpty(out, "notify", v.Notify);
}

Status FromJson(const Json& in, PollerSettings& v) {
  return MemberReader(in)("interval", v.Interval)("notify", v.Notify).Done();
}

void ToJson(Json& out, const UpdateSettings& v) {
  PutOmitEmpty(out, "auto", v.Auto);
  PutOmitEmpty(out, "cron", v.Cron);
}

Status FromJson(const Json& in, UpdateSettings& v) {
  return MemberReader(in)("auto", v.Auto)("cron", v.Cron).Done();
}

void ToJson(Json& out, const OSSettings& v) {
  PutOmitEmpty(out, "check", v.Check);
  PutOmitEmpty(out, "auto", v.Auto);
}

Status FromJson(const Json& in, OSSettings& v) {
  return MemberReader(in)("check", v.Check)("auto", v.Auto).Done();
}

void ToJson(Json& out, const NixPolicy& v) {
  PutOmitEmpty(out, "allow_unfree", v.AllowUnfree);
  PutOmitEmpty(out, "allow_broken", v.AllowBroken);
  PutOmitEmpty(out, "allow_insecure", v.AllowInsecure);
  PutOmitEmpty(out, "accept_license", v.AcceptLicense);
  PutOmitEmpty(out, "show_developer_packages", v.ShowDeveloperPackages);
  Put(out, "keep_history_days", v.KeepHistoryDays);
}

Status FromJson(const Json& in, NixPolicy& v) {
  return MemberReader(in)("allow_unfree", v.AllowUnfree)("allow_broken", v.AllowBroken)(
             "allow_insecure", v.AllowInsecure)("accept_license", v.AcceptLicense)(
             "show_developer_packages", v.ShowDeveloperPackages)("keep_history_days",
                                                                 v.KeepHistoryDays)
      .Done();
}

void ToJson(Json& out, const BrewPolicy& v) {
  Put(out, "no_auto_update", v.NoAutoUpdate);
  Put(out, "no_analytics", v.NoAnalytics);
  Put(out, "no_install_cleanup", v.NoInstallCleanup);
}

Status FromJson(const Json& in, BrewPolicy& v) {
  return MemberReader(in)("no_auto_update", v.NoAutoUpdate)("no_analytics", v.NoAnalytics)(
             "no_install_cleanup", v.NoInstallCleanup)
      .Done();
}

void ToJson(Json& out, const AppImagePolicy& v) {
  PutOmitEmpty(out, "has_github_token", v.HasGitHubToken);
}

Status FromJson(const Json& in, AppImagePolicy& v) {
  return MemberReader(in)("has_github_token", v.HasGitHubToken).Done();
}

void ToJson(Json& out, const BackendPolicies& v) {
  Put(out, "nix", v.Nix);
  Put(out, "brew", v.Brew);
  Put(out, "appimage", v.AppImage);
}

Status FromJson(const Json& in, BackendPolicies& v) {
  return MemberReader(in)("nix", v.Nix)("brew", v.Brew)("appimage", v.AppImage).Done();
}

void ToJson(Json& out, const SourceSettings& v) { Put(out, "disabled", v.Disabled); }

Status FromJson(const Json& in, SourceSettings& v) {
  return MemberReader(in)("disabled", v.Disabled).Done();
}

void ToJson(Json& out, const VendaroMapSettings& v) { PutOmitEmpty(out, "url", v.URL); }

Status FromJson(const Json& in, VendaroMapSettings& v) {
  return MemberReader(in)("url", v.URL).Done();
}

void ToJson(Json& out, const DaemonSettings& v) {
  Put(out, "poller", v.Poller);
  Put(out, "updates", v.Updates);
  Put(out, "os", v.OS);
  Put(out, "backend", v.Backend);
  Put(out, "sources", v.Sources);
  Put(out, "vendaromap", v.VendaroMap);
}

Status FromJson(const Json& in, DaemonSettings& v) {
  return MemberReader(in)("poller", v.Poller)("updates", v.Updates)("os", v.OS)(
             "backend", v.Backend)("sources", v.Sources)("vendaromap", v.VendaroMap)
      .Done();
}

}  // namespace vendaro::api
