// Every shared record with every member set: the hand-written text under the documented keys
// reads into exactly that record, the record writes exactly that text, and it reads back equal.
// A wrong key on either side, or a member left out of a record's list, fails here.
#include <gtest/gtest.h>

#include <functional>

#include "internal/platform/json.hpp"
#include "pkg/vendaroapi/vendaroapi.hpp"

namespace vendaro::api {
namespace {

// Erases the record type behind a closure, so records of every type fit in one array.
struct Case {
  const char* name;
  std::function<void(const char* name)> check;
};

// Builds three checks for one record: writing full gives text; reading text gives a record equal
// to full; and writing then reading full gives full back.
template <class R>
Case Of(const char* name, R full, std::string text) {
  return {name, [full = std::move(full), text = std::move(text)](const char* n) {
            EXPECT_EQ(platform::EncodeJson(full), text) << n << ": written";
            // Value-initialized, so the comparison below depends only on what the text sets.
            R read{};
            auto st = platform::DecodeJson(text, read);
            // A failed ASSERT returns from this lambda only, so one bad case skips its own
            // remaining checks while the loop goes on to the next case.
            ASSERT_TRUE(st) << n << ": " << st.error().What();
            // The failure message shows what was actually read, written as JSON.
            EXPECT_TRUE(read == full)
                << n << ": the text read back as " << platform::EncodeJson(read);
            R back{};
            // Checks that write and read agree with each other, independent of the hand-written
            // text.
            ASSERT_TRUE(platform::DecodeJson(platform::EncodeJson(full), back)) << n;
            EXPECT_TRUE(back == full) << n << ": round trip";
          }};
}

// Dereferences the parse result without a check; it is only called with the literal timestamps
// below.
platform::Time At(const char* text) { return *platform::ParseRFC3339(text); }

// Every member is non-empty or true, so no key is omitted in the expected text.
AppStream FullAppStream() {
  return {.Developer = "Dev",
          .ProjectGroup = "GNOME",
          .Categories = {"Utility", "Office"},
          .Keywords = {"edit"},
          .Screenshots = {{"https://s/1.png", "https://s/1t.png", "Main"}},
          .Releases = {{"2.0", "2024-01-02", "Fixes"}},
          .ContentRating = "oars-1.1",
          .ContentRatingAge = 12,
          .Translations = {"de"},
          .OriginRemote = "flathub",
          .Paragraphs = {"One."},
          .DonationURL = "https://d",
          .HelpURL = "https://h",
          .BugtrackerURL = "https://b",
          .VCSBrowserURL = "https://v",
          .ContributeURL = "https://c",
          .TranslateURL = "https://t",
          .Verified = true,
          .VerifiedBy = "flathub"};
}

// Reused inside the package text, so the embedded appstream object must match the standalone one.
const std::string kAppStreamText =
    R"({"developer":"Dev","project_group":"GNOME","categories":["Utility","Office"],)"
    R"("keywords":["edit"],"screenshots":[{"url":"https://s/1.png",)"
    R"("thumbnail":"https://s/1t.png","caption":"Main"}],"releases":[{"version":"2.0",)"
    R"("date":"2024-01-02","notes":"Fixes"}],"content_rating":"oars-1.1",)"
    R"("content_rating_age":12,"translations":["de"],"origin_remote":"flathub",)"
    R"("paragraphs":["One."],"donation_url":"https://d","help_url":"https://h",)"
    R"("bugtracker_url":"https://b","vcs_browser_url":"https://v","contribute_url":"https://c",)"
    R"("translate_url":"https://t","verified":true,"verified_by":"flathub"})";

// ID and AppID hold different values, so writing one under the other's key would change the text
// and fail.
Package FullPackage() {
  return {.ID = "org.x.App",
          .Name = "App",
          .Summary = "S",
          .Description = "D",
          .Version = "2.0",
          .Backend = "flatpak",
          .AppID = "org.x.App.desktop",
          .IconURL = "file:///i.png",
          .IconURLs = {{64, "https://i/64"}, {128, "https://i/128"}},
          .Homepage = "https://x.org",
          .License = "MIT",
          .Size = 1,
          .InstalledSize = 2,
          .AddonCount = 3,
          .CompatibleAddonCount = 4,
          .RecentDownloads = 5,
          .AppStream = FullAppStream(),
          .DesktopIDs = {"org.x.App.desktop"}};
}

// Without the closing brace, so that the embedding records go on with their own members.
const std::string kPackageHead =
    R"({"id":"org.x.App","name":"App","summary":"S","description":"D","version":"2.0",)"
    R"("backend":"flatpak","app_id":"org.x.App.desktop","icon_url":"file:///i.png",)"
    R"("icon_urls":{"64":"https://i/64","128":"https://i/128"},"homepage":"https://x.org",)"
    R"("license":"MIT","size":1,"installed_size":2,"addon_count":3,"compatible_addon_count":4,)"
    R"("recent_downloads":5,"appstream":)" +
    kAppStreamText + R"(,"desktop_ids":["org.x.App.desktop"])";

// One fully set source with installed true, so every SearchSource key appears.
SearchResult FullSearchResult() {
  SearchResult r;
  static_cast<Package&>(r) = FullPackage();
  r.Sources = {{"flatpak", "org.x.App", "2.0", "flathub", true, "user"}};
  r.Source = "flathub";
  r.Installed = true;
  return r;
}

// The timestamp carries a fractional second and a +02:00 offset; the expected text requires both
// to survive writing.
InstalledPackage FullInstalled() {
  InstalledPackage p;
  static_cast<Package&>(p) = FullPackage();
  p.InstalledAt = At("2024-05-01T10:00:00.5+02:00");
  p.AutoUpdates = true;
  p.Scope = "user";
  p.ContainerID = "box";
  return p;
}

// Feeds the nested policy and settings cases below as well as the whole-record case.
DaemonSettings FullSettings() {
  DaemonSettings s;
  s.Poller = {"6h", true};
  s.Updates = {true, "0 3 * * *"};
  s.OS = {true, true};
  // Positional: matching kNixText, the six values fill allow_unfree, allow_broken, allow_insecure,
  // accept_license, show_developer_packages and keep_history_days in that order.
  s.Backend.Nix = {true, true, true, {"a"}, true, 14};
  s.Backend.Brew = {true, true, true};
  s.Backend.AppImage.HasGitHubToken = true;
  s.Sources.Disabled = std::vector<Backend>{"snap", "nix"};
  s.VendaroMap.URL = "https://map/";
  return s;
}

// Shared by the standalone nix policy case and the nested backend text.
const std::string kNixText =
    R"({"allow_unfree":true,"allow_broken":true,"allow_insecure":true,"accept_license":["a"],)"
    R"("show_developer_packages":true,"keep_history_days":14})";
const std::string kBrewText =
    R"({"no_auto_update":true,"no_analytics":true,"no_install_cleanup":true})";
// Built from the standalone texts, so the nested form must equal them exactly.
const std::string kBackendText = R"({"nix":)" + kNixText + R"(,"brew":)" + kBrewText +
                                 R"(,"appimage":{"has_github_token":true}})";

// Each map holds one rule, so neither is written as null.
Priority FullPriority() {
  Priority p;
  p.AllowUserOverride = true;
  p.Default.Order = {"flatpak", "nix"};
  p.Category = std::map<api::Category, PriorityRule>{{"cli", {{"brew"}}}};
  p.App = std::map<std::string, PriorityRule>{{"org.x.App", {{"appimage"}}}};
  return p;
}

// Left open so the effective priority case can append its own two members after the inherited
// ones.
const std::string kPriorityHead =
    R"({"allow_user_override":true,"default":{"order":["flatpak","nix"]},)"
    R"("category":{"cli":{"order":["brew"]}},"app":{"org.x.App":{"order":["appimage"]}})";

// Used three times in OSStatus, so each of booted, staged and rollback is written as the same
// object.
const OSDeployment kDeployment{
    "quay.io/org/os:stable", "41.1", "sha256:ab", "2024-06-01", true, true};
const std::string kDeploymentText =
    R"({"image":"quay.io/org/os:stable","version":"41.1","digest":"sha256:ab",)"
    R"("timestamp":"2024-06-01","booted":true,"pinned":true})";

TEST(RecordsRoundTripTest, EveryMemberUnderItsKey) {
  EffectivePriority eff;
  // Fills the Priority base from FullPriority, then sets the two EffectivePriority members.
  static_cast<Priority&>(eff) = FullPriority();
  eff.SystemOverride = true;
  eff.HasUserFile = true;

  // Each case carries a label that appears in every failure message.
  const Case cases[] = {
      Of("screenshot", Screenshot{"u", "t", "c"}, R"({"url":"u","thumbnail":"t","caption":"c"})"),
      Of("release", Release{"1", "2024-01-01", "n"},
         R"({"version":"1","date":"2024-01-01","notes":"n"})"),
      Of("appstream", FullAppStream(), kAppStreamText),
      Of("package", FullPackage(), kPackageHead + "}"),
      Of("search source", SearchSource{"nix", "hello", "2.12", "nixpkgs", true, "system"},
         R"({"backend":"nix","ref":"hello","version":"2.12","source":"nixpkgs",)"
         R"("installed":true,"scope":"system"})"),
      Of("search result", FullSearchResult(),
         kPackageHead +
             R"(,"sources":[{"backend":"flatpak","ref":"org.x.App","version":"2.0",)"
             R"("source":"flathub","installed":true,"scope":"user"}],"source":"flathub",)"
             R"("installed":true})"),
      Of("installed package", FullInstalled(),
         kPackageHead + R"(,"installed_at":"2024-05-01T10:00:00.5+02:00","auto_updates":true,)"
                        R"("scope":"user","container_id":"box"})"),
      Of("addon",
         AddonSummary{"org.x.App.Ext",
                      "Ext",
                      "S",
                      "D",
                      "1",
                      true,
                      "file:///e.png",
                      {{32, "https://e/32"}},
                      7,
                      "https://e",
                      "GPL"},
         R"({"id":"org.x.App.Ext","name":"Ext","summary":"S","description":"D","version":"1",)"
         R"("installed":true,"icon_url":"file:///e.png","icon_urls":{"32":"https://e/32"},)"
         R"("size":7,"homepage":"https://e","license":"GPL"})"),
      Of("update", UpdateInfo{"hello", "Hello", "nix", "user", "2.12", "2.13", 99},
         R"({"package_id":"hello","name":"Hello","backend":"nix","scope":"user",)"
         R"("current_version":"2.12","new_version":"2.13","download_size":99})"),
      Of("repository", Repository{"flathub", "Flathub", "https://f", "flatpak", "system", true},
         R"({"id":"flathub","name":"Flathub","url":"https://f","backend":"flatpak",)"
         R"("scope":"system","enabled":true})"),
      Of("backend info", BackendInfo{"snap", true, "2.61", "system", true},
         R"({"backend":"snap","available":true,"version":"2.61","scope":"system",)"
         R"("disabled":true})"),
      Of("category", CategoryCount{"Game", 2, {"a", "b"}},
         R"({"name":"Game","count":2,"apps":["a","b"]})"),
      Of("appimage version",
         AppImageVersion{"App", "1.0", "/v/App-1.0.AppImage", 10, At("2024-01-02T03:04:05Z")},
         R"({"name":"App","version":"1.0","path":"/v/App-1.0.AppImage","size":10,)"
         R"("archived_at":"2024-01-02T03:04:05Z"})"),
      Of("entry duplicate", EntryDuplicate{"x.desktop", "flatpak", "nix", "nix-x.desktop"},
         R"({"id":"x.desktop","winner":"flatpak","loser":"nix","loser_id":"nix-x.desktop"})"),
      Of("operation",
         Operation{"0b7e6d1c-2f4a-4c1e-9a55-2d3c8b1f0e77", "update", "a, b", "nix", "user",
                   "failed", 0.5, "Updating", "boom"},
         R"({"id":"0b7e6d1c-2f4a-4c1e-9a55-2d3c8b1f0e77","type":"update","package_id":"a, b",)"
         R"("backend":"nix","scope":"user","state":"failed","progress":0.5,)"
         R"("status":"Updating","error":"boom"})"),
      Of("os deployment", kDeployment, kDeploymentText),
      Of("os status", OSStatus{kDeployment, kDeployment, kDeployment, true, "41.2"},
         R"({"booted":)" + kDeploymentText + R"(,"staged":)" + kDeploymentText + R"(,"rollback":)" +
             kDeploymentText + R"(,"update_available":true,"available_version":"41.2"})"),
      Of("poller", PollerSettings{"6h", true}, R"({"interval":"6h","notify":true})"),
      Of("updates", UpdateSettings{true, "0 3 * * *"}, R"({"auto":true,"cron":"0 3 * * *"})"),
      Of("os settings", OSSettings{true, true}, R"({"check":true,"auto":true})"),
      Of("nix policy", FullSettings().Backend.Nix, kNixText),
      Of("brew policy", FullSettings().Backend.Brew, kBrewText),
      Of("appimage policy", AppImagePolicy{true}, R"({"has_github_token":true})"),
      Of("backend policies", FullSettings().Backend, kBackendText),
      Of("sources", FullSettings().Sources, R"({"disabled":["snap","nix"]})"),
      Of("vendaromap", VendaroMapSettings{"https://map/"}, R"({"url":"https://map/"})"),
      Of("daemon settings", FullSettings(),
         R"({"poller":{"interval":"6h","notify":true},"updates":{"auto":true,)"
         R"("cron":"0 3 * * *"},"os":{"check":true,"auto":true},"backend":)" +
             kBackendText +
             R"(,"sources":{"disabled":["snap","nix"]},"vendaromap":{"url":"https://map/"}})"),
      Of("appimage settings", AppImageSettings{"/opt/apps", 3, "keep-both"},
         R"({"storage_dir":"/opt/apps","versions_kept":3,"conflict":"keep-both"})"),
      Of("priority rule", PriorityRule{{"brew", "nix"}}, R"({"order":["brew","nix"]})"),
      Of("priority", FullPriority(), kPriorityHead + "}"),
      Of("effective priority", eff,
         kPriorityHead + R"(,"system_override":true,"has_user_file":true})"),
  };
  // Runs every case; a failure in one does not stop the others.
  for (const auto& c : cases) c.check(c.name);
}

}  // namespace
}  // namespace vendaro::api
