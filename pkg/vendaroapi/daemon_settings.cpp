/*
 * Maps each daemon settings record to and from JSON through one field table per record, builds the
 * default settings, and checks the limits of an accept-license list. Each WriteJson and FromJson
 * pair uses the same table, so key names and omission rules are identical when writing and
 * reading. Nested records are handled by the overloads for their own types. An OmitEmpty member is
 * left out of the output when it is false, zero or empty, while an Always member is written every
 * time.
 */
#include "pkg/vendaroapi/daemon_settings.hpp"

#include "internal/platform/json_fields.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::api {

using platform::Always;
using platform::Fields;
using platform::Json;
using platform::JsonWriter;
using platform::OmitEmpty;
using platform::ReadFields;
using platform::Status;
using platform::WriteFields;

namespace {

// Because of OmitEmpty, a false Notify or an empty Interval is left out of this form. This is why
// the client builds its own complete form when sending settings.
constexpr auto kPollerSettings = Fields(OmitEmpty("interval", &PollerSettings::Interval),
                                        OmitEmpty("notify", &PollerSettings::Notify));

constexpr auto kUpdateSettings =
    Fields(OmitEmpty("auto", &UpdateSettings::Auto), OmitEmpty("cron", &UpdateSettings::Cron));

constexpr auto kOSSettings =
    Fields(OmitEmpty("check", &OSSettings::Check), OmitEmpty("auto", &OSSettings::Auto));

// Only keep_history_days is Always, so a value of 0 is still written. The five boolean flags are
// left out when false.
constexpr auto kNixPolicy =
    Fields(OmitEmpty("allow_unfree", &NixPolicy::AllowUnfree),
           OmitEmpty("allow_broken", &NixPolicy::AllowBroken),
           OmitEmpty("allow_insecure", &NixPolicy::AllowInsecure),
           OmitEmpty("accept_license", &NixPolicy::AcceptLicense),
           OmitEmpty("show_developer_packages", &NixPolicy::ShowDeveloperPackages),
           Always("keep_history_days", &NixPolicy::KeepHistoryDays));

// All three brew flags are written even when false. The defaults set them to true.
constexpr auto kBrewPolicy = Fields(Always("no_auto_update", &BrewPolicy::NoAutoUpdate),
                                    Always("no_analytics", &BrewPolicy::NoAnalytics),
                                    Always("no_install_cleanup", &BrewPolicy::NoInstallCleanup));

constexpr auto kAppImagePolicy =
    Fields(OmitEmpty("has_github_token", &AppImagePolicy::HasGitHubToken));

constexpr auto kBackendPolicies =
    Fields(Always("nix", &BackendPolicies::Nix), Always("brew", &BackendPolicies::Brew),
           Always("appimage", &BackendPolicies::AppImage));

// Disabled is written even when it holds no value.
constexpr auto kSourceSettings = Fields(Always("disabled", &SourceSettings::Disabled));

constexpr auto kVendaroMapSettings = Fields(OmitEmpty("url", &VendaroMapSettings::URL));

constexpr auto kDaemonSettings = Fields(
    Always("poller", &DaemonSettings::Poller), Always("updates", &DaemonSettings::Updates),
    Always("os", &DaemonSettings::OS), Always("backend", &DaemonSettings::Backend),
    Always("sources", &DaemonSettings::Sources), Always("vendaromap", &DaemonSettings::VendaroMap));

}  // namespace

// Only these members are set. Every other member keeps the value its type gives it, and snap is
// the one source disabled by default.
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

void WriteJson(JsonWriter& w, const PollerSettings& v) { WriteFields(w, v, kPollerSettings); }
Status FromJson(const Json& in, PollerSettings& v) { return ReadFields(in, v, kPollerSettings); }

void WriteJson(JsonWriter& w, const UpdateSettings& v) { WriteFields(w, v, kUpdateSettings); }
Status FromJson(const Json& in, UpdateSettings& v) { return ReadFields(in, v, kUpdateSettings); }

void WriteJson(JsonWriter& w, const OSSettings& v) { WriteFields(w, v, kOSSettings); }
Status FromJson(const Json& in, OSSettings& v) { return ReadFields(in, v, kOSSettings); }

void WriteJson(JsonWriter& w, const NixPolicy& v) { WriteFields(w, v, kNixPolicy); }
Status FromJson(const Json& in, NixPolicy& v) { return ReadFields(in, v, kNixPolicy); }

void WriteJson(JsonWriter& w, const BrewPolicy& v) { WriteFields(w, v, kBrewPolicy); }
Status FromJson(const Json& in, BrewPolicy& v) { return ReadFields(in, v, kBrewPolicy); }

void WriteJson(JsonWriter& w, const AppImagePolicy& v) { WriteFields(w, v, kAppImagePolicy); }
Status FromJson(const Json& in, AppImagePolicy& v) { return ReadFields(in, v, kAppImagePolicy); }

void WriteJson(JsonWriter& w, const BackendPolicies& v) { WriteFields(w, v, kBackendPolicies); }
Status FromJson(const Json& in, BackendPolicies& v) { return ReadFields(in, v, kBackendPolicies); }

void WriteJson(JsonWriter& w, const SourceSettings& v) { WriteFields(w, v, kSourceSettings); }
Status FromJson(const Json& in, SourceSettings& v) { return ReadFields(in, v, kSourceSettings); }

void WriteJson(JsonWriter& w, const VendaroMapSettings& v) {
  WriteFields(w, v, kVendaroMapSettings);
}
Status FromJson(const Json& in, VendaroMapSettings& v) {
  return ReadFields(in, v, kVendaroMapSettings);
}

void WriteJson(JsonWriter& w, const DaemonSettings& v) { WriteFields(w, v, kDaemonSettings); }
Status FromJson(const Json& in, DaemonSettings& v) { return ReadFields(in, v, kDaemonSettings); }

// The count is checked before any name. With more than kMaxAcceptedLicenses names, the check fails
// without looking at lengths. After that, the first name longer than kMaxLicenseNameBytes is
// reported, quoted and cut. An empty list passes.
platform::Status CheckAcceptLicense(const std::vector<std::string>& names) {
  if (names.size() > kMaxAcceptedLicenses) {
    return platform::Fail(platform::Errorf("accept-license holds {} names, more than {}",
                                           names.size(), kMaxAcceptedLicenses));
  }
  for (const auto& name : names) {
    if (name.size() > kMaxLicenseNameBytes) {
      return platform::Fail(platform::Errorf("accept-license name {} is {} bytes, more than {}",
                                             platform::QuoteCut(name), name.size(),
                                             kMaxLicenseNameBytes));
    }
  }
  return platform::Ok();
}

}  // namespace vendaro::api
