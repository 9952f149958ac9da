/*
 * Reads and writes the daemon settings TOML. A load starts from the built-in defaults with snap
 * disabled, then LayFiles hands each file to mergeDaemonFile. mergeDaemonFile decodes every key
 * into an optional-valued struct and applies the present keys only after all of them decode, so a
 * file with a type error changes nothing. A save checks the accepted licences, encodes the
 * settings in a fixed table and key order with TomlWriter, creates the directories and writes
 * through WriteTomlFile.
 */
#include "internal/adapter/config/daemon.hpp"

#include <optional>
#include <vector>

#include "internal/adapter/config/secret.hpp"
#include "internal/adapter/config/toml_file.hpp"
#include "internal/adapter/config/toml_writer.hpp"
#include "internal/platform/fs/fs.hpp"

namespace vendaro::config {

using platform::Fail;
using platform::Ok;
using platform::Status;

namespace {

// The reading shape: every key optional, so that an absent key and a false, zero or empty
// one can be told apart.
struct loadedDaemonSettings {
  std::optional<std::string> Interval;
  std::optional<bool> Notify;
  std::optional<bool> UpdatesAuto;
  std::optional<std::string> Cron;
  std::optional<bool> OSCheck;
  std::optional<bool> OSAuto;
  std::optional<bool> AllowUnfree;
  std::optional<bool> AllowBroken;
  std::optional<bool> AllowInsecure;
  std::optional<std::vector<std::string>> AcceptLicense;
  std::optional<bool> ShowDeveloperPackages;
  std::optional<int64_t> KeepHistoryDays;
  std::optional<bool> NoAutoUpdate;
  std::optional<bool> NoAnalytics;
  std::optional<bool> NoInstallCleanup;
  std::optional<std::vector<std::string>> Disabled;
  std::optional<std::string> URL;
};

// The shared st turns each later get into a no-op after the first failure, so the returned error
// names the first bad key in this order; for example, a wrong poller.interval hides a later error
// in sources.
Status Decode(const TomlDoc& doc, loadedDaemonSettings& l) {
  Status st = Ok();
  const auto get = [&](const TomlPath& path, auto& out) {
    if (st) st = doc.Get(path, out);
  };
  get({"poller", "interval"}, l.Interval);
  get({"poller", "notify"}, l.Notify);
  get({"updates", "auto"}, l.UpdatesAuto);
  get({"updates", "cron"}, l.Cron);
  get({"os", "check"}, l.OSCheck);
  get({"os", "auto"}, l.OSAuto);
  get({"backend", "nix", "allow-unfree"}, l.AllowUnfree);
  get({"backend", "nix", "allow-broken"}, l.AllowBroken);
  get({"backend", "nix", "allow-insecure"}, l.AllowInsecure);
  get({"backend", "nix", "accept-license"}, l.AcceptLicense);
  get({"backend", "nix", "show-developer-packages"}, l.ShowDeveloperPackages);
  get({"backend", "nix", "keep-history-days"}, l.KeepHistoryDays);
  get({"backend", "brew", "no-auto-update"}, l.NoAutoUpdate);
  get({"backend", "brew", "no-analytics"}, l.NoAnalytics);
  get({"backend", "brew", "no-install-cleanup"}, l.NoInstallCleanup);
  get({"sources", "disabled"}, l.Disabled);
  get({"vendaromap", "url"}, l.URL);
  return st;
}

// An absent key leaves the default or the earlier file's value, but a present false or 0 still
// overrides it.
template <class T>
void IfPresent(const std::optional<T>& v, T& out) {
  if (v) out = *v;
}

// Strings use this instead, so an empty string in a file counts as absent: interval = "" keeps the
// value from below.
void IfNotEmpty(const std::optional<std::string>& v, std::string& out) {
  if (v && !v->empty()) out = *v;
}

void Apply(const loadedDaemonSettings& l, api::DaemonSettings& s) {
  IfNotEmpty(l.Interval, s.Poller.Interval);
  IfPresent(l.Notify, s.Poller.Notify);
  IfPresent(l.UpdatesAuto, s.Updates.Auto);
  IfNotEmpty(l.Cron, s.Updates.Cron);
  IfPresent(l.OSCheck, s.OS.Check);
  IfPresent(l.OSAuto, s.OS.Auto);
  auto& nix = s.Backend.Nix;
  IfPresent(l.AllowUnfree, nix.AllowUnfree);
  IfPresent(l.AllowBroken, nix.AllowBroken);
  IfPresent(l.AllowInsecure, nix.AllowInsecure);
  IfPresent(l.AcceptLicense, nix.AcceptLicense);
  IfPresent(l.ShowDeveloperPackages, nix.ShowDeveloperPackages);
  IfPresent(l.KeepHistoryDays, nix.KeepHistoryDays);
  auto& brew = s.Backend.Brew;
  IfPresent(l.NoAutoUpdate, brew.NoAutoUpdate);
  IfPresent(l.NoAnalytics, brew.NoAnalytics);
  IfPresent(l.NoInstallCleanup, brew.NoInstallCleanup);
  // Disabled is optional in the record. A present empty list is kept rather than ignored, so
  // disabled = [] enables every source.
  if (l.Disabled) s.Sources.Disabled = *l.Disabled;
  IfNotEmpty(l.URL, s.VendaroMap.URL);
}

}  // namespace

Status mergeDaemonFile(const std::string& path, api::DaemonSettings& record) {
  auto doc = ReadTomlFile(path, "parse");
  if (!doc) return platform::IsNotExist(doc.error()) ? Ok() : Fail(doc.error());
  loadedDaemonSettings loaded;
  // The whole file is decoded before Apply runs; this ordering is what keeps a broken file from
  // changing the record.
  if (auto st = Decode(*doc, loaded); !st) return Fail(platform::Wrap("parse " + path, st.error()));
  Apply(loaded, record);
  return Ok();
}

Loaded<api::DaemonSettings> LoadDaemonSettings(const api::Scope& scope, const Dirs& dirs) {
  Loaded<api::DaemonSettings> out{api::DefaultDaemonSettings(), Ok()};
  // Snap is disabled before any file is laid over the record; a file's own list, even an empty
  // one, replaces it.
  out.value.Sources.Disabled = std::vector<api::Backend>{"snap"};
  out.status = LayFiles(scope, SystemDaemonSettingsPath(dirs), UserDaemonSettingsPath(dirs),
                        [&](const std::string& path) { return mergeDaemonFile(path, out.value); });
  return out;
}

// Every table header is written even when the table is empty. Empty interval, cron and URL strings
// are left out, and the reader treats an empty string as absent anyway, so the text loads back to
// the same values.
platform::Result<std::string> encodeDaemonSettings(const api::DaemonSettings& s) {
  TomlWriter w;
  w.Table({"poller"});
  if (!s.Poller.Interval.empty()) w.Text("interval", s.Poller.Interval);
  w.Bool("notify", s.Poller.Notify);
  w.Table({"updates"});
  w.Bool("auto", s.Updates.Auto);
  if (!s.Updates.Cron.empty()) w.Text("cron", s.Updates.Cron);
  w.Table({"os"});
  w.Bool("check", s.OS.Check);
  w.Bool("auto", s.OS.Auto);
  w.Table({"backend"});
  const auto& nix = s.Backend.Nix;
  w.Table({"backend", "nix"});
  w.Bool("allow-unfree", nix.AllowUnfree);
  w.Bool("allow-broken", nix.AllowBroken);
  w.Bool("allow-insecure", nix.AllowInsecure);
  w.List("accept-license", nix.AcceptLicense);
  w.Bool("show-developer-packages", nix.ShowDeveloperPackages);
  w.Int("keep-history-days", nix.KeepHistoryDays);
  const auto& brew = s.Backend.Brew;
  w.Table({"backend", "brew"});
  w.Bool("no-auto-update", brew.NoAutoUpdate);
  w.Bool("no-analytics", brew.NoAnalytics);
  w.Bool("no-install-cleanup", brew.NoInstallCleanup);
  // The appimage table carries no keys, so HasGitHubToken never reaches the file.
  w.Table({"backend", "appimage"});
  w.Table({"sources"});
  // An absent Disabled list is written as an empty list, so it loads back as empty rather than
  // absent.
  w.List("disabled", s.Sources.Disabled.value_or(std::vector<api::Backend>{}));
  w.Table({"vendaromap"});
  if (!s.VendaroMap.URL.empty()) w.Text("url", s.VendaroMap.URL);
  auto text = w.Finish();
  // Finish is where text TOML cannot hold is refused; nothing has been written at that point.
  if (!text) return Fail(platform::Wrap("marshal daemon settings", text.error()));
  return text;
}

Status SaveDaemonSettings(const api::Scope& scope, const api::DaemonSettings& settings,
                          const Dirs& dirs) {
  auto path = DaemonSettingsPath(scope, dirs);
  if (!path) return Fail(path.error());
  // The licence list is checked before encoding or touching the disk, so a list the reader would
  // refuse never replaces the file in place.
  if (auto st = api::CheckAcceptLicense(settings.Backend.Nix.AcceptLicense); !st) {
    return Fail(platform::Wrap("write " + *path, st.error()));
  }
  auto text = encodeDaemonSettings(settings);
  if (!text) return Fail(text.error());
  // Directories are created only after encoding succeeds, so a refused text leaves no new
  // directories behind.
  if (auto st = platform::fs::MkdirAll(platform::fs::Dir(*path), 0755); !st) return st;
  return WriteTomlFile(*path, *text, 0644);
}

Status RemoveDaemonSettingsLeftover(const api::Scope& scope, const Dirs& dirs) {
  auto path = DaemonSettingsPath(scope, dirs);
  if (!path) return Fail(path.error());
  return platform::fs::RemoveStaleTemp(*path);
}

Status DaemonSettingsStore::Save(const api::Scope& scope, const api::DaemonSettings& settings) {
  return SaveDaemonSettings(scope, settings, dirs_);
}

Status DaemonSettingsStore::SaveSecret(const api::Scope& scope, const std::string& name,
                                       const std::string& value) {
  return config::SaveSecret(scope, name, value, dirs_);
}

}  // namespace vendaro::config
