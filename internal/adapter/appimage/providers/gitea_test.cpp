/*
 * Tests Codeberg and Forgejo against a local ForgeServer. The server serves fixed JSON for the
 * repo o/app at the latest-release path and at the release-list path. Each case checks the
 * resolved URL, size and version, or the text of the error. Targets() or RequestCount() show which
 * endpoint each configuration uses and that validation failures send no request. Further tests
 * cover registry lookup, the size rule, endpoint swapping, and masking of a password that is part
 * of a host.
 */
#include "internal/adapter/appimage/providers/gitea.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/adapter/appimage/providers/forge_test_server.hpp"
#include "internal/adapter/appimage/providers/gitlab.hpp"
#include "internal/adapter/appimage/providers/registry.hpp"
#include "internal/platform/json.hpp"
#include "internal/testkit/scratch.hpp"

namespace vendaro::appimage::providers {
namespace {

using platform::Context;
using platform::Json;
using testing::ElementsAre;

// The asset id is always 7. The download URL is derived from the name, so each expected URL can be
// read straight from the asset name.
Json Asset(const std::string& name, int64_t size = 100) {
  return {
      {"id", 7}, {"name", name}, {"size", size}, {"browser_download_url", "https://dl/" + name}};
}

Json Release(const std::string& tag, std::vector<Json> assets, bool draft = false,
             bool prerelease = false) {
  return {{"tag_name", tag},
          {"name", "Release " + tag},
          {"draft", draft},
          {"prerelease", prerelease},
          {"assets", assets}};
}

constexpr char kList[] = "/api/v1/repos/o/app/releases";
constexpr char kLatest[] = "/api/v1/repos/o/app/releases/latest";

// The list is newest first: a draft v4.0, a prerelease 3.0, a v2.0 that lists notes.txt before its
// AppImage, and a plain v1.0. The latest path serves only v2.0, with size 300.
struct Fixture : ForgeServer {
  Fixture() {
    Serve(kLatest, platform::DumpJson(Release("v2.0", {Asset("App-2.0.AppImage", 300)})));
    Serve(kList, platform::DumpJson(Json::array(
                     {Release("v4.0", {Asset("App-4.0.AppImage")}, true),
                      Release("3.0", {Asset("App-3.0.AppImage")}, false, true),
                      Release("v2.0", {Asset("notes.txt"), Asset("App-2.0.AppImage", 300)}),
                      Release("v1.0", {Asset("App-1.0.AppImage")})})));
  }
  Codeberg codeberg{Plain()};
};

TEST(Gitea, LatestModeMakesOneRequest) {
  Fixture f;
  // The repo "/o/app/", with slashes around it, still resolves through kLatest. The expected
  // version "2.0" comes from the tag "v2.0".
  const auto info = f.codeberg.Resolve(testkit::Background(), {.Repo = "/o/app/"});
  ASSERT_TRUE(info.has_value()) << info.error().What();
  EXPECT_EQ(info->DownloadURL, "https://dl/App-2.0.AppImage");
  EXPECT_EQ(info->Size, 300);
  EXPECT_EQ(info->Version, "2.0");
  // A tag of "latest" still selects the latest endpoint. That is why both calls in this test
  // appear as GET kLatest, and why the "*.zip" pattern fails against v2.0's assets.
  const auto none = f.codeberg.Resolve(testkit::Background(),
                                       {.Repo = "o/app", .AssetPattern = "*.zip", .Tag = "latest"});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().What(), R"(no asset matching "*.zip" in o/app)");
  EXPECT_THAT(f.Targets(),
              ElementsAre(std::string("GET ") + kLatest, std::string("GET ") + kLatest));
}

TEST(Gitea, ListModes) {
  struct Case {
    Config cfg;
    std::string want_url, want_version;
  };
  const std::vector<Case> cases = {
      // Prereleases allowed: the first release with a match, draft or not.
      {{.Repo = "o/app", .AllowPrereleases = true}, "https://dl/App-4.0.AppImage", "4.0"},
      {{.Repo = "o/app", .Tag = "3.0", .AllowPrereleases = true},
       "https://dl/App-3.0.AppImage",
       "3.0"},
      // A tag without prereleases: drafts and prereleases are skipped.
      {{.Repo = "o/app", .Tag = "v1.0"}, "https://dl/App-1.0.AppImage", "1.0"},
      {{.Repo = "o/app", .Tag = "3.0"}, "", ""},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh fixture, so Targets() holds only that case's single list request.
    Fixture f;
    const auto info = f.codeberg.Resolve(testkit::Background(), c.cfg);
    EXPECT_THAT(f.Targets(), ElementsAre(std::string("GET ") + kList));
    // Only the case with Tag "3.0" and no prereleases expects an error. 3.0 is a prerelease and is
    // skipped, and no other release has that tag, so the message quotes the empty pattern.
    if (c.want_url.empty()) {
      ASSERT_FALSE(info.has_value());
      EXPECT_EQ(info.error().What(), R"(no asset matching "" in o/app)");
      continue;
    }
    ASSERT_TRUE(info.has_value()) << c.cfg.Tag << ": " << info.error().What();
    EXPECT_EQ(info->DownloadURL, c.want_url) << c.cfg.Tag;
    EXPECT_EQ(info->Version, c.want_version) << c.cfg.Tag;
  }
}

TEST(Gitea, Failures) {
  Fixture f;
  // For o/garbled, the latest path returns an array and the list path returns an object. Each mode
  // therefore gets the JSON shape it cannot decode.
  f.Serve("/api/v1/repos/o/garbled/releases/latest", "[]");
  f.Serve("/api/v1/repos/o/garbled/releases", "{}");
  Forgejo forgejo(f.Plain());
  struct Case {
    const UpdateProvider& provider;
    Config cfg;
    std::string want;
  };
  const std::vector<Case> cases = {
      {forgejo, {.Repo = "o/app"}, "forgejo: host required"},
      {f.codeberg, {.Repo = ""}, "missing repo (owner/repo)"},
      {forgejo, {.Host = f.Host()}, "missing repo (owner/repo)"},
      {f.codeberg, {.Repo = "o/garbled"}, "release parse: json: cannot unmarshal array"},
      {f.codeberg,
       {.Repo = "o/garbled", .AllowPrereleases = true},
       "releases parse: json: cannot unmarshal object"},
      {f.codeberg,
       {.Repo = "o/gone"},
       "http 404 for " + f.server->URL() + "/api/v1/repos/o/gone/releases/latest"},
      {f.codeberg, {.Repo = "o/../../admin"}, R"(invalid repo "o/../../admin" (owner/repo))"},
      {forgejo, {.Repo = "o/a/b", .Host = f.Host()}, R"(invalid repo "o/a/b" (owner/repo))"},
  };
  for (const auto& c : cases) {
    const auto info = c.provider.Resolve(testkit::Background(), c.cfg);
    ASSERT_FALSE(info.has_value()) << c.want;
    EXPECT_THAT(info.error().What(), testing::StartsWith(c.want));
  }
  // The three requests are garbled latest, garbled list and o/gone latest. The missing host,
  // missing repo and invalid repo cases fail before any request.
  EXPECT_EQ(f.server->RequestCount(), 3u);  // none for the host and repo checks
}

TEST(Gitea, ForgejoUsesItsHostAndTheSizeRule) {
  Fixture f;
  Forgejo forgejo(f.Plain());
  const auto ctx = testkit::Background();
  const Config cfg{.Repo = "o/app", .Host = f.Host()};
  // The resolved size is 300. The test expects a current size of 299 to mean an update, while an
  // equal size of 300 or an unknown size of 0 means no update.
  EXPECT_TRUE(forgejo.IsUpdateAvailable(ctx, cfg, {.Size = 299}).value());
  EXPECT_FALSE(forgejo.IsUpdateAvailable(ctx, cfg, {.Size = 300}).value());
  EXPECT_FALSE(forgejo.IsUpdateAvailable(ctx, cfg, {.Size = 0}).value());
  EXPECT_TRUE(f.codeberg.IsUpdateAvailable(ctx, {.Repo = "o/app"}, {.Size = 1}).value());
  // Without a host, Forgejo fails, so IsUpdateAvailable returns an error rather than false.
  EXPECT_FALSE(forgejo.IsUpdateAvailable(ctx, {.Repo = "o/app"}, {.Size = 1}).has_value());
}

TEST(Gitea, Registry) {
  for (const char* name : {"codeberg", "forgejo"}) {
    const auto p = ByName(name);
    ASSERT_TRUE(p.has_value()) << name;
    EXPECT_EQ((*p)->Name(), name);
    EXPECT_EQ((*p)->EmbeddedPrefix(), "");
  }
  Fixture f;
  // The endpoints are saved and restored around the call, so tests that run later see the original
  // endpoints. The provider from ByName picks up the fixture's endpoints after SetEndpoints.
  const Endpoints saved = CurrentEndpoints();
  SetEndpoints(f.Plain());
  const auto info = ByName("codeberg").value()->Resolve(testkit::Background(), {.Repo = "o/app"});
  SetEndpoints(saved);
  ASSERT_TRUE(info.has_value()) << info.error().What();
  EXPECT_EQ(info->DownloadURL, "https://dl/App-2.0.AppImage");
}

// A host with a user and password: no text of a failed request shows the password.
TEST(Gitea, CredentialsInTheHostAreNeverShown) {
  ForgeServer f;
  GitLab gitlab(f.Plain());
  Forgejo forgejo(f.Plain());
  // Both the fixture's host and an address on port 1 are tried. Each must give an error that shows
  // the user "dave" but masks the password as "xxxxx".
  const std::string hosts[] = {"dave:PW@" + f.Host(), "dave:PW@127.0.0.1:1"};
  for (const auto& host : hosts) {
    for (const UpdateProvider* p :
         std::initializer_list<const UpdateProvider*>{&gitlab, &forgejo}) {
      SCOPED_TRACE(p->Name() + " " + host);
      auto info = p->Resolve(testkit::Background(), {.Repo = "own/app", .Host = host});
      ASSERT_FALSE(info);
      EXPECT_THAT(info.error().What(), ::testing::Not(::testing::HasSubstr("PW")));
      EXPECT_THAT(info.error().What(), ::testing::HasSubstr("dave:xxxxx@"));
    }
  }
}

}  // namespace
}  // namespace vendaro::appimage::providers
