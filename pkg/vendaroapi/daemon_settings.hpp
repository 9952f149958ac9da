// The daemon settings and their built-in defaults. The file form (TOML, hyphenated keys in
// tables) is read and written by the configuration adapter; the JSON form is the bus's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/error.hpp"
#include "internal/platform/json.hpp"
#include "internal/platform/json_writer.hpp"
#include "pkg/vendaroapi/types.hpp"

namespace vendaro::api {

// [poller]
struct PollerSettings {
  std::string Interval;  // "interval": duration text ("24h"); not positive: no periodic checks
  bool Notify = false;   // "notify"

  bool operator==(const PollerSettings&) const = default;
};

// [updates]
struct UpdateSettings {
  bool Auto = false;  // "auto"
  std::string Cron;   // "cron": five-field cron expression

  bool operator==(const UpdateSettings&) const = default;
};

// [os]
struct OSSettings {
  bool Check = false;  // "check"
  bool Auto = false;   // "auto"

  bool operator==(const OSSettings&) const = default;
};

// [backend.nix]; TOML keys are hyphenated ("allow-unfree", ...).
struct NixPolicy {
  bool AllowUnfree = false;                // "allow_unfree"
  bool AllowBroken = false;                // "allow_broken"
  bool AllowInsecure = false;              // "allow_insecure"
  std::vector<std::string> AcceptLicense;  // "accept_license"
  bool ShowDeveloperPackages = false;      // "show_developer_packages"
  int64_t KeepHistoryDays = 0;             // "keep_history_days", always written

  bool operator==(const NixPolicy&) const = default;
};

// Bounds on the licences a policy accepts, so that the settings file and the Nix
// configuration file that hold them always stay within what their readers take.
inline constexpr std::size_t kMaxAcceptedLicenses = 1024;
inline constexpr std::size_t kMaxLicenseNameBytes = 256;

// Refuses more than kMaxAcceptedLicenses names or a name over kMaxLicenseNameBytes:
// "accept-license holds %d names, more than %d" or "accept-license name %q is %d bytes, more
// than %d" (the name quoted and cut short).
platform::Status CheckAcceptLicense(const std::vector<std::string>& names);

// [backend.brew]; all members always written.
struct BrewPolicy {
  bool NoAutoUpdate = false;      // "no_auto_update"
  bool NoAnalytics = false;       // "no_analytics"
  bool NoInstallCleanup = false;  // "no_install_cleanup"

  bool operator==(const BrewPolicy&) const = default;
};

// [backend.appimage]
struct AppImagePolicy {
  // "has_github_token": derived from the secret; never part of the settings file.
  bool HasGitHubToken = false;

  bool operator==(const AppImagePolicy&) const = default;
};

struct BackendPolicies {
  NixPolicy Nix;            // "nix"
  BrewPolicy Brew;          // "brew"
  AppImagePolicy AppImage;  // "appimage"

  bool operator==(const BackendPolicies&) const = default;
};

// [sources]
struct SourceSettings {
  // "disabled", always written: null when never filled, [] when emptied.
  std::optional<std::vector<api::Backend>> Disabled;

  bool operator==(const SourceSettings&) const = default;
};

// [vendaromap]
struct VendaroMapSettings {
  std::string URL;  // "url": empty means the catalog map's built-in address

  bool operator==(const VendaroMapSettings&) const = default;
};

struct DaemonSettings {
  PollerSettings Poller;          // "poller"
  UpdateSettings Updates;         // "updates"
  OSSettings OS;                  // "os"
  BackendPolicies Backend;        // "backend"
  SourceSettings Sources;         // "sources"
  VendaroMapSettings VendaroMap;  // "vendaromap"

  bool operator==(const DaemonSettings&) const = default;
};

// The starting point of every load and the settings used when loading fails.
DaemonSettings DefaultDaemonSettings();

void WriteJson(platform::JsonWriter& w, const PollerSettings& v);
platform::Status FromJson(const platform::Json& in, PollerSettings& v);
void WriteJson(platform::JsonWriter& w, const UpdateSettings& v);
platform::Status FromJson(const platform::Json& in, UpdateSettings& v);
void WriteJson(platform::JsonWriter& w, const OSSettings& v);
platform::Status FromJson(const platform::Json& in, OSSettings& v);
void WriteJson(platform::JsonWriter& w, const NixPolicy& v);
platform::Status FromJson(const platform::Json& in, NixPolicy& v);
void WriteJson(platform::JsonWriter& w, const BrewPolicy& v);
platform::Status FromJson(const platform::Json& in, BrewPolicy& v);
void WriteJson(platform::JsonWriter& w, const AppImagePolicy& v);
platform::Status FromJson(const platform::Json& in, AppImagePolicy& v);
void WriteJson(platform::JsonWriter& w, const BackendPolicies& v);
platform::Status FromJson(const platform::Json& in, BackendPolicies& v);
void WriteJson(platform::JsonWriter& w, const SourceSettings& v);
platform::Status FromJson(const platform::Json& in, SourceSettings& v);
void WriteJson(platform::JsonWriter& w, const VendaroMapSettings& v);
platform::Status FromJson(const platform::Json& in, VendaroMapSettings& v);
// Decoding onto an existing value merges: objects key by key, lists replaced whole, null
// for a list clears it, null for anything else leaves it.
void WriteJson(platform::JsonWriter& w, const DaemonSettings& v);
platform::Status FromJson(const platform::Json& in, DaemonSettings& v);

}  // namespace vendaro::api
