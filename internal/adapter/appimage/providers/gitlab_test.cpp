/*
 * Tests the GitLab provider against ForgeServer, whose Plain() endpoints point the GitLab host at
 * it. Link and Release build the release-list JSON. The tests cover the choice of the first
 * release's link, the effect of tag and host, the error texts (none of them
 * ErrNoInstallableRelease), the HEAD-based size comparison, and the registry's use of the
 * process-wide endpoints.
 */
#include "internal/adapter/appimage/providers/gitlab.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/adapter/appimage/providers/forge_test_server.hpp"
#include "internal/adapter/appimage/providers/registry.hpp"
#include "internal/platform/json.hpp"
#include "internal/testkit/scratch.hpp"

namespace vendaro::appimage::providers {
namespace {

using platform::Context;
using platform::Json;
using testing::ElementsAre;

// Extra members such as "id" are included, so decoding must tolerate them. url defaults to empty
// so that direct_asset_url alone supplies the download.
Json Link(const std::string& name, const std::string& direct, const std::string& url = "") {
  return {{"id", 1}, {"name", name}, {"url", url}, {"direct_asset_url", direct}};
}

// Links are nested under "assets" next to a "count" member, the same nesting the provider's
// structs read.
Json Release(const std::string& tag, std::vector<Json> links, const std::string& name = "") {
  return {{"tag_name", tag}, {"name", name}, {"assets", {{"count", 1}, {"links", links}}}};
}

// The project path is escaped as one segment, so "group/sub/app" appears here with %2F instead of
// slashes.
constexpr char kProject[] = "/api/v4/projects/group%2Fsub%2Fapp/releases";

TEST(GitLab, ResolvesTheFirstReleaseOfTheProject) {
  ForgeServer s;
  s.Serve(kProject,
          platform::DumpJson(Json::array(
              {Release("v2.0", {Link("App-2.0-aarch64.AppImage", "https://dl/aarch64"),
                                Link("App-2.0-x86_64.AppImage", "", "https://dl/x86_64-page")}),
               Release("v1.0", {Link("App-1.0.AppImage", "https://dl/1.0")})})));
  GitLab gitlab(s.Plain());
  const auto info = gitlab.Resolve(testkit::Background(), {.Repo = "/group/sub/app/"});
  ASSERT_TRUE(info.has_value()) << info.error().What();
  EXPECT_EQ(info->DownloadURL, "https://dl/x86_64-page");  // no direct URL: the link's url
  EXPECT_EQ(info->Version, "2.0");
  EXPECT_EQ(info->Size, 0);
  EXPECT_EQ(info->ZsyncURL, "");
  // Exactly one GET is made: the list fetch alone. No HEAD is sent during resolution.
  EXPECT_THAT(s.Targets(), ElementsAre(std::string("GET ") + kProject));

  // A tag picks an older release; the Config's host wins over the default.
  GitLab elsewhere({.gitlab_host = "127.0.0.1:1", .web_scheme = "http"});
  const auto tagged = elsewhere.Resolve(testkit::Background(),
                                        {.Repo = "group/sub/app", .Host = s.Host(), .Tag = "v1.0"});
  ASSERT_TRUE(tagged.has_value()) << tagged.error().What();
  EXPECT_EQ(tagged->DownloadURL, "https://dl/1.0");
  EXPECT_EQ(tagged->Version, "1.0");
}

// Each case fails at a different step: the empty repo, an asset with no match in the first
// release, a tag that selects a release with no match, a tag that is absent, an empty list, an
// object where a list belongs, a 404, and invalid paths.
TEST(GitLab, Failures) {
  ForgeServer s;
  s.Serve("/api/v4/projects/o%2Fnomatch/releases",
          platform::DumpJson(Json::array({Release("v2", {Link("notes.txt", "https://dl/n")}),
                                          Release("v1", {Link("A.AppImage", "https://dl/a")})})));
  s.Serve("/api/v4/projects/o%2Fempty/releases", "[]");
  s.Serve("/api/v4/projects/o%2Fgarbled/releases", R"({"message":"x"})");
  GitLab gitlab(s.Plain());
  struct Case {
    Config cfg;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{.Repo = ""}, "gitlab: missing repo (owner/repo or group/subgroup/repo)"},
      // Only the first release counts, even when an older one would match.
      {{.Repo = "o/nomatch"}, R"(gitlab: no asset matching "")"},
      {{.Repo = "o/nomatch", .AssetPattern = "*.txt", .Tag = "v1"},
       R"(gitlab: no asset matching "*.txt")"},
      {{.Repo = "o/nomatch", .Tag = "v3"}, "gitlab: no releases"},
      {{.Repo = "o/empty"}, "gitlab: no releases"},
      {{.Repo = "o/garbled"}, "gitlab releases parse: json: cannot unmarshal object"},
      {{.Repo = "o/missing"},
       "http 404 for " + s.server->URL() + "/api/v4/projects/o%2Fmissing/releases"},
      {{.Repo = "g/../../users"}, R"(gitlab: invalid repo "g/../../users")"},
      {{.Repo = "solo"}, R"(gitlab: invalid repo "solo")"},
  };
  // All cases share one provider and server; the repo is printed with each failure to tell them
  // apart.
  for (const auto& c : cases) {
    const auto info = gitlab.Resolve(testkit::Background(), c.cfg);
    ASSERT_FALSE(info.has_value()) << c.cfg.Repo;
    EXPECT_THAT(info.error().What(), testing::StartsWith(c.want)) << c.cfg.Repo;
    EXPECT_FALSE(platform::Is(info.error(), ErrNoInstallableRelease()));
  }
}

TEST(GitLab, UpdateTestAsksTheDownloadsLength) {
  ForgeServer s;
  // The reply advertises 2048 bytes while its body is empty, so only the header can supply the
  // length.
  platform::http::httptest::Reply sized{200, {}, ""};
  sized.headers.Add("Content-Length", "2048");
  s.replies["/files/App.AppImage"] = sized;
  s.Serve("/api/v4/projects/o%2Fapp/releases",
          platform::DumpJson(Json::array(
              {Release("v1", {Link("App.AppImage", s.server->URL() + "/files/App.AppImage")})})));
  s.Serve("/api/v4/projects/o%2Fgone/releases",
          platform::DumpJson(Json::array(
              {Release("v1", {Link("App.AppImage", "http://127.0.0.1:1/App.AppImage")})})));
  s.Serve("/api/v4/projects/o%2Fmissing/releases",
          platform::DumpJson(Json::array(
              {Release("v1", {Link("App.AppImage", s.server->URL() + "/files/Missing")})})));
  GitLab gitlab(s.Plain());
  const auto ctx = testkit::Background();
  // With the HEAD length 2048: 1000 is an update, 2048 is not, and an unknown size (0) is not.
  EXPECT_TRUE(gitlab.IsUpdateAvailable(ctx, {.Repo = "o/app"}, {.Size = 1000}).value());
  EXPECT_FALSE(gitlab.IsUpdateAvailable(ctx, {.Repo = "o/app"}, {.Size = 2048}).value());
  EXPECT_FALSE(gitlab.IsUpdateAvailable(ctx, {.Repo = "o/app"}, {.Size = 0}).value());
  const auto heads = s.server->Requests();
  // The last request is the HEAD for the download, and it carries the same User-Agent as the API
  // calls.
  EXPECT_EQ(heads.back().method, "HEAD");
  EXPECT_EQ(heads.back().headers.Get("User-Agent"), "velmora-vendaro/0.1");
  // The download host of o/gone is unreachable, so the answer is an error rather than false.
  EXPECT_FALSE(gitlab.IsUpdateAvailable(ctx, {.Repo = "o/gone"}, {.Size = 1}).has_value());
  // The length of the server's 404 page is not the file's.
  const auto missing = gitlab.IsUpdateAvailable(ctx, {.Repo = "o/missing"}, {.Size = 1});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().What(), "http 404 for " + s.server->URL() + "/files/Missing");
  // o/none is not served, so the failure happens while listing releases, before any HEAD request.
  EXPECT_FALSE(gitlab.IsUpdateAvailable(ctx, {.Repo = "o/none"}, {.Size = 1}).has_value());
}

// ByName builds the provider at call time with the endpoints set just before, so the ForgeServer
// acts as the default host. The endpoints are put back at once. The empty embedded prefix means
// ForEmbedded never selects this provider.
TEST(GitLab, RegistryUsesTheDefaultHost) {
  ForgeServer s;
  s.Serve("/api/v4/projects/o%2Fapp/releases",
          platform::DumpJson(Json::array({Release("v1", {Link("A.AppImage", "https://dl/a")})})));
  const Endpoints saved = CurrentEndpoints();
  SetEndpoints(s.Plain());
  const auto info = ByName("gitlab").value()->Resolve(testkit::Background(), {.Repo = "o/app"});
  SetEndpoints(saved);
  ASSERT_TRUE(info.has_value()) << info.error().What();
  EXPECT_EQ(info->DownloadURL, "https://dl/a");
  EXPECT_EQ(ByName("gitlab").value()->EmbeddedPrefix(), "");
}

}  // namespace
}  // namespace vendaro::appimage::providers
