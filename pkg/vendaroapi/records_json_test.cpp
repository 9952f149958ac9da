// JSON forms of the package and catalogue records: key order, omissions, embedded records.
#include <gtest/gtest.h>

#include "internal/platform/json.hpp"
#include "pkg/vendaroapi/catalogue.hpp"
#include "pkg/vendaroapi/package.hpp"

namespace vendaro::api {
namespace {

using platform::DecodeJson;
using platform::EncodeJson;

// Decodes text into a fresh record and encodes it again.
template <class R>
std::string Reencode(const std::string& text) {
  // Starts from a default record, so keys missing from text keep their defaults.
  R r;
  auto st = DecodeJson(text, r);
  // Prints the decode error on failure but still re-encodes the record.
  EXPECT_TRUE(st) << st.error().What();
  return EncodeJson(r);
}

// Sets every Package and AppStream member; the second screenshot and release leave strings empty
// to show per-member omission inside lists.
Package FullPackage() {
  AppStream as;
  as.Developer = "Dev";
  as.ProjectGroup = "Group";
  as.Categories = {"Utility"};
  as.Keywords = {"edit"};
  // The second screenshot has empty thumbnail and caption, so it is written as {"url":...} alone.
  as.Screenshots = {{"https://s/1.png", "https://s/1t.png", "Main"}, {"https://s/2.png", "", ""}};
  as.Releases = {{"2.0", "2024-01-02", "Fixes"}, {"1.0", "", ""}};
  as.ContentRating = "oars-1.1";
  as.ContentRatingAge = 12;
  as.Translations = {"de"};
  as.OriginRemote = "flathub";
  as.Paragraphs = {"One.", "Two."};
  as.DonationURL = "d";
  as.HelpURL = "h";
  as.BugtrackerURL = "b";
  as.VCSBrowserURL = "v";
  as.ContributeURL = "c";
  as.TranslateURL = "t";
  as.Verified = true;
  as.VerifiedBy = "flathub";

  Package p;
  p.ID = "org.example.Tool";
  p.Name = "Tool";
  p.Summary = "S";
  p.Description = "D";
  p.Version = "2.0";
  p.Backend = "flatpak";
  p.AppID = "org.example.Tool";
  p.IconURL = "file:///i.png";
  // Inserted 128 first, but the map sorts by integer, so the 64 entry is written first. String
  // order would put "128" before "64".
  p.IconURLs = {{128, "https://i/128.png"}, {64, "https://i/64.png"}};
  p.Homepage = "https://example.org";
  p.License = "MIT";
  p.Size = 1;
  p.InstalledSize = 2;
  p.AddonCount = 3;
  p.CompatibleAddonCount = 4;
  p.RecentDownloads = 5;
  p.AppStream = as;
  p.DesktopIDs = {"org.example.Tool.desktop"};
  return p;
}

// The exact expected text; any change of key name or key order breaks the comparison.
constexpr char kFullPackageJson[] =
    R"({"id":"org.example.Tool","name":"Tool","summary":"S","description":"D","version":"2.0",)"
    R"("backend":"flatpak","app_id":"org.example.Tool","icon_url":"file:///i.png",)"
    R"("icon_urls":{"64":"https://i/64.png","128":"https://i/128.png"},)"
    R"("homepage":"https://example.org","license":"MIT","size":1,"installed_size":2,)"
    R"("addon_count":3,"compatible_addon_count":4,"recent_downloads":5,)"
    R"("appstream":{"developer":"Dev","project_group":"Group","categories":["Utility"],)"
    R"("keywords":["edit"],"screenshots":[{"url":"https://s/1.png","thumbnail":"https://s/1t.png",)"
    R"("caption":"Main"},{"url":"https://s/2.png"}],"releases":[{"version":"2.0",)"
    R"("date":"2024-01-02","notes":"Fixes"},{"version":"1.0"}],"content_rating":"oars-1.1",)"
    R"("content_rating_age":12,"translations":["de"],"origin_remote":"flathub",)"
    R"("paragraphs":["One.","Two."],"donation_url":"d","help_url":"h","bugtracker_url":"b",)"
    R"("vcs_browser_url":"v","contribute_url":"c","translate_url":"t","verified":true,)"
    R"("verified_by":"flathub"},"desktop_ids":["org.example.Tool.desktop"]})";

TEST(PackageJsonTest, FullRecordInOrderAndRoundTrip) {
  // Writing must give this exact text, so key order is part of the contract.
  EXPECT_EQ(EncodeJson(FullPackage()), kFullPackageJson);
  // Reading the text and writing it again must give the same text back.
  EXPECT_EQ(Reencode<Package>(kFullPackageJson), kFullPackageJson);

  Package back;
  ASSERT_TRUE(DecodeJson(kFullPackageJson, back));
  // JSON object keys "64" and "128" are read back as integer map keys.
  EXPECT_EQ(back.IconURLs,
            (std::map<int64_t, std::string>{{64, "https://i/64.png"}, {128, "https://i/128.png"}}));
  ASSERT_TRUE(back.AppStream);
  EXPECT_EQ(back.AppStream->Screenshots.at(0).Caption, "Main");
}

// Checks which members are omitted when empty and which are always written, record by record.
TEST(PackageJsonTest, EmptyMembersAreLeftOut) {
  struct Case {
    const char* name;
    std::string got, want;
  };
  Package minimal;
  minimal.ID = "a";
  minimal.Name = "A";
  minimal.Backend = "nix";

  SearchResult hit;
  // Assigns only the Package base, leaving the SearchResult members at their defaults.
  static_cast<Package&>(hit) = minimal;
  SearchResult grouped = hit;
  // The first source has empty strings and Installed false and is written as only backend and ref.
  // A SearchSource therefore omits installed when false, while the result's own installed is
  // always written, as the "hit" case shows.
  grouped.Sources = {
      {.Backend = "nix", .Ref = "a", .Version = "", .Source = "", .Installed = false, .Scope = ""},
      {.Backend = "flatpak",
       .Ref = "org.a",
       .Version = "1",
       .Source = "flathub",
       .Installed = true,
       .Scope = "user"}};
  grouped.Source = "nixpkgs";
  grouped.Installed = true;

  // Its default InstalledAt is written as "0001-01-01T00:00:00Z"; auto_updates and scope are
  // always written.
  InstalledPackage installed;
  static_cast<Package&>(installed) = minimal;

  BackendInfo enabled;
  enabled.Backend = "nix";
  // available and scope are always written; version is omitted when empty and disabled when false.
  BackendInfo disabled = enabled;
  disabled.Disabled = true;
  disabled.Available = true;
  disabled.Version = "2.18";

  // Without a download size, the update is written with no download_size key; the round-trip test
  // shows the key once it is set.
  UpdateInfo update;
  update.PackageID = "a";

  // Each case pairs a label with the written text and the expected text. The later
  // default-constructed records show which members are always written.
  const Case cases[] = {
      {"package", EncodeJson(minimal), R"({"id":"a","name":"A","backend":"nix"})"},
      {"empty appstream", EncodeJson(AppStream{}), "{}"},
      {"hit", EncodeJson(hit), R"({"id":"a","name":"A","backend":"nix","installed":false})"},
      {"grouped", EncodeJson(grouped),
       R"({"id":"a","name":"A","backend":"nix","sources":[{"backend":"nix","ref":"a"},)"
       R"({"backend":"flatpak","ref":"org.a","version":"1","source":"flathub","installed":true,)"
       R"("scope":"user"}],"source":"nixpkgs","installed":true})"},
      {"installed", EncodeJson(installed),
       R"({"id":"a","name":"A","backend":"nix","installed_at":"0001-01-01T00:00:00Z",)"
       R"("auto_updates":false,"scope":""})"},
      {"enabled backend", EncodeJson(enabled), R"({"backend":"nix","available":false,"scope":""})"},
      {"disabled backend", EncodeJson(disabled),
       R"({"backend":"nix","available":true,"version":"2.18","scope":"","disabled":true})"},
      {"update", EncodeJson(update),
       R"({"package_id":"a","name":"","backend":"","scope":"","current_version":"",)"
       R"("new_version":""})"},
      {"addon", EncodeJson(AddonSummary{}), R"({"id":"","name":"","installed":false})"},
      {"repository", EncodeJson(Repository{}),
       R"({"id":"","name":"","url":"","backend":"","scope":"","enabled":false})"},
      {"category", EncodeJson(CategoryCount{}), R"({"name":"","count":0})"},
      {"version", EncodeJson(AppImageVersion{}),
       R"({"name":"","version":"","path":"","size":0,"archived_at":"0001-01-01T00:00:00Z"})"},
      {"duplicate", EncodeJson(EntryDuplicate{}),
       R"({"id":"","winner":"","loser":"","loser_id":""})"},
  };
  // The label names the failing record.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Package members of an embedding record sit at the top level of its object, not under a nested
// key.
TEST(PackageJsonTest, EmbeddedPackageIsReadFromTheTopLevel) {
  const std::string text =
      R"({"id":"a","name":"A","version":"1.2","backend":"appimage",)"
      R"("installed_at":"2024-05-01T10:00:00+02:00","auto_updates":false,"scope":"user",)"
      R"("container_id":"box"})";
  InstalledPackage p;
  ASSERT_TRUE(DecodeJson(text, p));
  EXPECT_EQ(p.ID, "a");
  EXPECT_EQ(p.Version, "1.2");
  EXPECT_EQ(p.Scope, "user");
  EXPECT_EQ(p.ContainerID, "box");
  // The +02:00 offset is kept as read, not converted to UTC.
  EXPECT_EQ(p.InstalledAt.RFC3339(), "2024-05-01T10:00:00+02:00");
  // Writing gives back the exact input, offset included.
  EXPECT_EQ(EncodeJson(p), text);

  const std::string hit_text =
      R"({"id":"x","name":"X","backend":"brew","sources":[{"backend":"brew","ref":"x"}],)"
      R"("source":"homebrew-core","installed":true})";
  // The SearchResult members come after the embedded Package members.
  EXPECT_EQ(Reencode<SearchResult>(hit_text), hit_text);
}

// Reading ignores what it does not know instead of failing.
TEST(PackageJsonTest, ReadingIsLenient) {
  // Unknown keys are dropped, keys match exactly, null reads as an empty list.
  AppStream as;
  // "Keywords" does not match "keywords" and is dropped; "categories": null gives an empty list;
  // "extra" inside a screenshot is ignored.
  ASSERT_TRUE(DecodeJson(
      R"({"developer":"Dev","future_member":{"x":[1,2]},"Keywords":["no"],"categories":null,)"
      R"("screenshots":[{"url":"u","extra":1}]})",
      as));
  EXPECT_EQ(as.Developer, "Dev");
  EXPECT_TRUE(as.Keywords.empty());
  EXPECT_TRUE(as.Categories.empty());
  ASSERT_EQ(as.Screenshots.size(), 1u);
  EXPECT_EQ(as.Screenshots[0].URL, "u");

  // Missing keys leave members as they were; present ones replace them.
  Package p = FullPackage();
  // desktop_ids null clears the list, while the missing icon_urls key leaves both entries in
  // place.
  ASSERT_TRUE(DecodeJson(R"({"name":"Renamed","desktop_ids":null})", p));
  EXPECT_EQ(p.Name, "Renamed");
  EXPECT_EQ(p.ID, "org.example.Tool");
  EXPECT_TRUE(p.DesktopIDs.empty());
  EXPECT_EQ(p.IconURLs.size(), 2u);
}

TEST(PackageJsonTest, WrongTypesFail) {
  // Type mismatches: a string and a fraction for an integer, a non-numeric icon size key, an array
  // for an object, a string for a list, and a top-level array.
  const char* bad[] = {
      R"({"size":"12"})",    R"({"size":1.5})",        R"({"icon_urls":{"big":"x"}})",
      R"({"appstream":[]})", R"({"desktop_ids":"a"})", R"([])",
  };
  for (const char* text : bad) {
    Package p;
    EXPECT_FALSE(DecodeJson(text, p)) << text;
  }
  SearchResult r;
  // A string where a bool is expected fails for SearchResult too.
  EXPECT_FALSE(DecodeJson(R"({"id":"a","installed":"yes"})", r));
}

}  // namespace
}  // namespace vendaro::api
