/*
 * Tests the GitHub release provider against a local HTTP test server whose handler answers each
 * request target from a map and gives a 404 to any other target. Asset and Release build the
 * release-list JSON. Each test serves lists for some repositories and calls Resolve or
 * IsUpdateAvailable. It then checks the chosen download, its zsync companion, version, size and
 * digest, the error texts and whether they wrap ErrNoInstallableRelease, and the requests the
 * server received. Some tests change process-wide state (the GitHub token, the GITHUB_TOKEN
 * variable, the Endpoints) and put it back themselves.
 */
#include "internal/adapter/appimage/providers/github.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "internal/adapter/appimage/providers/registry.hpp"
#include "internal/platform/http/httptest/server.hpp"
#include "internal/platform/json.hpp"
#include "internal/testkit/scratch.hpp"

namespace vendaro::appimage::providers {
namespace {

using platform::Context;
using platform::Json;
using platform::http::httptest::ReceivedRequest;
using platform::http::httptest::Reply;
using platform::http::httptest::Server;
using testing::HasSubstr;

Json Asset(const std::string& name, int64_t size = 100, const std::string& digest = "") {
  Json a = {{"name", name},
            {"browser_download_url", "https://dl.example/" + name},
            {"size", size},
            {"content_type", "application/octet-stream"}};
  if (!digest.empty()) a["digest"] = digest;
  return a;
}

// Draft and prerelease default to false and the display name to empty, so Release(tag, assets) is
// a plain full release.
Json Release(const std::string& tag, std::vector<Json> assets, bool draft = false,
             bool prerelease = false, const std::string& name = "") {
  return {{"tag_name", tag},
          {"name", name},
          {"draft", draft},
          {"prerelease", prerelease},
          {"assets", assets}};
}

// Serves release lists by request target; everything else is a 404.
struct Fixture {
  // The handler reads this map on every request, so replies added after the server has started (as
  // Failures and the token test do) are still served. Keys are the full target, query included.
  std::map<std::string, Reply> replies;
  std::unique_ptr<Server> server =
      Server::Start([this](const ReceivedRequest& req, std::stop_token) -> Reply {
        auto it = replies.find(req.target);
        return it != replies.end() ? it->second : Reply{404, {}, R"({"message":"Not Found"})"};
      }).value();
  // Only github_api_base is set, so every request of this provider goes to the fixture's server.
  GitHub github{Endpoints{.github_api_base = server->URL()}};

  // The key must match the exact target the provider asks for, query string included;
  // EmbeddedInformationPairsTheZsyncFile checks that target.
  void Serve(const std::string& repo, const Json& releases) {
    replies["/repos/" + repo + "/releases?per_page=30"] = {200, {}, platform::DumpJson(releases)};
  }
  platform::Result<UpdateInfo> Resolve(const Config& cfg) {
    return github.Resolve(testkit::Background(), cfg);
  }
};

// The four cases show the selection rule. A draft is never taken. Without AllowPrereleases a full
// release wins even when a prerelease is listed before it, and a prerelease is used only when no
// full release has a match. With AllowPrereleases the first non-draft release is taken, here the
// prerelease.
TEST(GitHub, DraftsPrereleasesAndPasses) {
  const Json draft = Release("v3", {Asset("App-3.AppImage")}, true);
  const Json pre = Release("v2-rc", {Asset("App-2.AppImage")}, false, true);
  const Json full = Release("v1", {Asset("App-1.AppImage")});
  struct Case {
    std::string name;
    Json releases;
    bool allow;
    std::string want;  // download URL, or the start of the error
  };
  const std::vector<Case> cases = {
      {"full release over prerelease", Json::array({draft, pre, full}), false,
       "https://dl.example/App-1.AppImage"},
      {"second pass takes the prerelease", Json::array({draft, pre}), false,
       "https://dl.example/App-2.AppImage"},
      {"prereleases allowed", Json::array({draft, pre, full}), true,
       "https://dl.example/App-2.AppImage"},
      {"a draft is never taken", Json::array({draft}), true, "no installable release: "},
  };
  // Each case gets its own Fixture, and so its own server and reply map, so one case's releases
  // never leak into the next.
  for (const auto& c : cases) {
    Fixture f;
    f.Serve("o/app", c.releases);
    const auto info = f.Resolve({.Repo = "o/app", .AllowPrereleases = c.allow});
    // The expected text itself tells the outcomes apart: a URL means success, anything else is the
    // start of an error.
    if (c.want.starts_with("https://")) {
      ASSERT_TRUE(info.has_value()) << c.name << ": " << info.error().What();
      EXPECT_EQ(info->DownloadURL, c.want) << c.name;
    } else {
      ASSERT_FALSE(info.has_value()) << c.name;
      EXPECT_TRUE(platform::Is(info.error(), ErrNoInstallableRelease())) << c.name;
      // Only the draft case fails. The text quotes the asset pattern, which is empty here and so
      // appears as "".
      EXPECT_EQ(info.error().What(), R"(no installable release: no asset matching "" in o/app)");
    }
  }
}

// The embedded text names owner/app, the tag "latest" and a pattern that matches the ".zsync"
// asset. The AppImage it is paired with is found by that name minus ".zsync", so the aarch64 build
// is passed over. Size (4096) and digest come from the AppImage, not from the zsync file (77).
// "sha256:abc123" yields "abc123" and the tag "v1.0" yields the version "1.0".
TEST(GitHub, EmbeddedInformationPairsTheZsyncFile) {
  Fixture f;
  f.Serve("owner/app",
          Json::array({Release("v1.0", {Asset("App-1.0-aarch64.AppImage"),
                                        Asset("App-1.0-x86_64.AppImage", 4096, "sha256:abc123"),
                                        Asset("App-1.0-x86_64.AppImage.zsync", 77)})}));
  const auto info =
      f.Resolve({.Embedded = "gh-releases-zsync|owner|app|latest|App-*x86_64.AppImage.zsync"});
  ASSERT_TRUE(info.has_value()) << info.error().What();
  EXPECT_EQ(info->DownloadURL, "https://dl.example/App-1.0-x86_64.AppImage");
  EXPECT_EQ(info->ZsyncURL, "https://dl.example/App-1.0-x86_64.AppImage.zsync");
  EXPECT_EQ(info->Version, "1.0");
  EXPECT_EQ(info->Size, 4096);
  EXPECT_EQ(info->SHA256, "abc123");

  // The single request shows that one list fetch serves the whole resolution, and it also pins the
  // headers the API host receives.
  const auto reqs = f.server->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/repos/owner/app/releases?per_page=30");
  EXPECT_EQ(reqs[0].headers.Get("Accept"), "application/vnd.github+json");
  EXPECT_EQ(reqs[0].headers.Get("X-GitHub-Api-Version"), "2022-11-28");
  EXPECT_EQ(reqs[0].headers.Get("User-Agent"), "velmora-vendaro/0.1");

  // An AppImage chosen by name finds its ".zsync" companion too.
  const auto by_name = f.Resolve({.Repo = "owner/app", .AssetPattern = "*x86_64.appimage"});
  // The lower-case pattern matched "App-1.0-x86_64.AppImage", so name matching ignores case.
  ASSERT_TRUE(by_name.has_value());
  EXPECT_EQ(by_name->ZsyncURL, "https://dl.example/App-1.0-x86_64.AppImage.zsync");
}

// The first resolution succeeds on cfg/repo even though the embedded text names x/y, which proves
// the Config member was used.
TEST(GitHub, ConfigDecoding) {
  Fixture f;
  f.Serve("cfg/repo", Json::array({Release("v9", {Asset("Cfg.AppImage")})}));
  f.Serve("a/b", Json::array({Release("v1", {Asset("Pipe.AppImage")})}));
  // Four fields are not decoded: the Config's own members are used.
  auto info = f.Resolve({.Embedded = "gh-releases-zsync|x|y|latest", .Repo = "cfg/repo"});
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->DownloadURL, "https://dl.example/Cfg.AppImage");
  // With neither an embedded repository nor Config.Repo the call fails before any request, which
  // is why the server count is still one afterwards.
  const auto missing = f.Resolve({.Embedded = "gh-releases-zsync|x|y|latest"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().What(), "github: missing repo");
  EXPECT_EQ(f.server->RequestCount(), 1u);
  // The pattern keeps further "|": it then matches nothing here.
  const auto piped = f.Resolve({.Embedded = "gh-releases-zsync|a|b||*.AppImage|x"});
  ASSERT_FALSE(piped.has_value());
  // The empty fourth field acts as the newest release. The error reaches the asset-matching step,
  // so a/b was fetched, and the quoted pattern still holds "|x".
  EXPECT_THAT(piped.error().What(), HasSubstr(R"(no asset matching "*.AppImage|x" in a/b)"));
}

// The tag must equal tag_name exactly, and "latest" takes the first listed release. The version
// follows the tag ("1.2") even though that release's name is "Old". An unknown tag fails.
TEST(GitHub, TagSelectsARelease) {
  Fixture f;
  f.Serve("o/app", Json::array({Release("1.3", {Asset("App-1.3.AppImage")}),
                                Release("1.2", {Asset("App-1.2.AppImage")}, false, false, "Old")}));
  auto info = f.Resolve({.Repo = "o/app", .Tag = "1.2"});
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->DownloadURL, "https://dl.example/App-1.2.AppImage");
  EXPECT_EQ(info->Version, "1.2");
  info = f.Resolve({.Repo = "o/app", .Tag = "latest"});
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->DownloadURL, "https://dl.example/App-1.3.AppImage");
  EXPECT_FALSE(f.Resolve({.Repo = "o/app", .Tag = "9.9"}).has_value());
}

// The newest release has only a ".zsync" file, so it is skipped and v1's AppImage is taken,
// together with its own zsync file.
TEST(GitHub, ALoneZsyncFileIsNothingToInstall) {
  Fixture f;
  f.Serve("o/app",
          Json::array({Release("v2", {Asset("App-x86_64.AppImage.zsync")}),
                       Release("v1", {Asset("App.AppImage"), Asset("App.AppImage.zsync")})}));
  const auto info = f.Resolve({.Repo = "o/app"});
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->DownloadURL, "https://dl.example/App.AppImage");
  EXPECT_EQ(info->ZsyncURL, "https://dl.example/App.AppImage.zsync");
}

// A missing repository gets the fixture's default 404. Only the not-found, empty-list and
// invalid-path failures wrap ErrNoInstallableRelease. Rate limits, other statuses, parse failures
// and connection errors stay separate, so a caller can tell "nothing to install" from "could not
// ask".
TEST(GitHub, Failures) {
  Fixture f;
  f.Serve("o/empty", Json::array());
  f.replies["/repos/o/limited/releases?per_page=30"] = {
      403, {}, R"({"message":"API rate limit exceeded"})"};
  f.replies["/repos/o/forbidden/releases?per_page=30"] = {403, {}, R"({"message":"nope"})"};
  f.replies["/repos/o/broken/releases?per_page=30"] = {500, {}, "oops"};
  f.replies["/repos/o/garbled/releases?per_page=30"] = {200, {}, "<html>"};
  f.replies["/repos/o/object/releases?per_page=30"] = {200, {}, R"({"message":"x"})"};
  struct Case {
    std::string repo;
    std::string want;
    bool installable_error;  // wraps ErrNoInstallableRelease
  };
  const std::vector<Case> cases = {
      {"o/missing",
       "no installable release: repository not found (" + f.server->URL() +
           "/repos/o/missing/releases?per_page=30)",
       true},
      {"o/empty", "no installable release: o/empty has no releases", true},
      {"o/limited",
       "github: rate limit reached; add a GitHub token under Sources \u203a AppImage to raise it",
       false},
      {"o/forbidden", "github: status 403", false},
      {"o/broken", "github: status 500", false},
      {"o/garbled", "github releases parse: ", false},
      {"o/object", "github releases parse: ", false},
      // Paths that would lead the request (and the token) elsewhere are never sent.
      {"o/n/../../../user/keys#", R"(no installable release: invalid repository "o/n/)", true},
      {"../x", "no installable release: invalid repository", true},
      {"o/.", "no installable release: invalid repository", true},
      {"o/n?x=1", "no installable release: invalid repository", true},
      {"o", "no installable release: invalid repository", true},
  };
  // Counting from here isolates the loop's requests from anything sent earlier.
  const size_t sent_before = f.server->RequestCount();
  for (const auto& c : cases) {
    const auto info = f.Resolve({.Repo = c.repo});
    ASSERT_FALSE(info.has_value()) << c.repo;
    EXPECT_THAT(info.error().What(), testing::StartsWith(c.want)) << c.repo;
    EXPECT_EQ(platform::Is(info.error(), ErrNoInstallableRelease()), c.installable_error) << c.repo;
  }
  // Seven well-formed repositories are listed (missing, empty, limited, forbidden, broken,
  // garbled, object), so exactly seven requests are expected.
  EXPECT_EQ(f.server->RequestCount() - sent_before, 7u);  // none for the five bad paths
  // Nothing is expected to accept connections at port 1 on the loopback address, so this checks
  // the transport-failure text and that it is not treated as "nothing to install".
  GitHub unreachable{Endpoints{.github_api_base = "http://127.0.0.1:1"}};
  const auto down = unreachable.Resolve(testkit::Background(), {.Repo = "o/app"});
  ASSERT_FALSE(down.has_value());
  EXPECT_THAT(down.error().What(), testing::StartsWith("github api: "));
  EXPECT_FALSE(platform::Is(down.error(), ErrNoInstallableRelease()));
}

// A usable digest is compared first: the same SHA-256 means no update whatever the sizes. A
// "sha512:" digest cannot be compared with the local SHA-256, and a missing local hash also falls
// back to sizes. There, 500 against 501 is an update, and a local size of 0 never is.
TEST(GitHub, UpdateTestByHashThenSize) {
  Fixture f;
  f.Serve("o/hashed", Json::array({Release("v1", {Asset("A.AppImage", 500, "sha256:aaa")})}));
  f.Serve("o/sha512", Json::array({Release("v1", {Asset("A.AppImage", 500, "sha512:aaa")})}));
  struct Case {
    std::string repo;
    Current current;
    bool want;
  };
  const std::vector<Case> cases = {
      {"o/hashed", {.Size = 999, .SHA256 = "aaa"}, false},  // same hash, other size
      {"o/hashed", {.Size = 500, .SHA256 = "bbb"}, true},
      {"o/hashed", {.Size = 999}, true},  // no local hash: sizes
      {"o/sha512", {.Size = 500, .SHA256 = "aaa"}, false},
      {"o/sha512", {.Size = 501, .SHA256 = "aaa"}, true},
      {"o/sha512", {.Size = 0}, false},  // size unknown
  };
  for (const auto& c : cases) {
    const auto got = f.github.IsUpdateAvailable(testkit::Background(), {.Repo = c.repo}, c.current);
    ASSERT_TRUE(got.has_value()) << c.repo;
    EXPECT_EQ(*got, c.want) << c.repo << " " << c.current.Size << " " << c.current.SHA256;
  }
  // The unserved repository gets a 404, so the result is an error rather than "no update".
  const auto failed =
      f.github.IsUpdateAvailable(testkit::Background(), {.Repo = "o/none"}, {.Size = 1});
  EXPECT_FALSE(failed.has_value());
}

TEST(GitHub, TokenGoesOnlyToTheApiHost) {
  // The final argument 1 overwrites any GITHUB_TOKEN already in the environment.
  ASSERT_EQ(setenv("GITHUB_TOKEN", "env-token", 1), 0);
  // Clearing the process-wide token makes the first request fall back to the environment variable.
  SetGitHubToken("");
  // The API host sends the release list elsewhere; the token must not follow.
  auto other =
      Server::Start([](const ReceivedRequest&, std::stop_token) -> Reply {
        return {200, {}, platform::DumpJson(Json::array({Release("v1", {Asset("A.AppImage")})}))};
      }).value();
  Fixture f;
  f.Serve("o/app", Json::array({Release("v1", {Asset("A.AppImage")})}));
  // The API host answers o/moved with a redirect to a second server, which must receive the
  // request without the Authorization header.
  Reply moved{302, {}, ""};
  moved.headers.Add("Location", other->URL() + "/elsewhere");
  f.replies["/repos/o/moved/releases?per_page=30"] = moved;
  f.replies["/repos/o/broken/releases?per_page=30"] = {500, {}, "oops"};

  // This request is made with only the environment token in effect.
  ASSERT_TRUE(f.Resolve({.Repo = "o/app"}).has_value());
  SetGitHubToken("set-token");
  ASSERT_TRUE(f.Resolve({.Repo = "o/moved"}).has_value());
  const auto failed = f.Resolve({.Repo = "o/broken"});
  // Both token sources are cleared before the checks below, so the last request carries no token
  // and later tests start clean.
  SetGitHubToken("");
  ASSERT_EQ(unsetenv("GITHUB_TOKEN"), 0);
  ASSERT_TRUE(f.Resolve({.Repo = "o/app"}).has_value());

  const auto reqs = f.server->Requests();
  // The four requests, in order, are o/app, o/moved, o/broken and o/app. The third is not checked
  // for a header; only its error text is checked below.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].headers.Get("Authorization"), "Bearer env-token");
  EXPECT_EQ(reqs[1].headers.Get("Authorization"), "Bearer set-token");
  EXPECT_FALSE(reqs[3].headers.Has("Authorization"));
  ASSERT_EQ(other->RequestCount(), 1u);
  EXPECT_FALSE(other->Requests()[0].headers.Has("Authorization"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().What(), testing::Not(HasSubstr("set-token")));
}

// ByName compares names case-sensitively, so "GitHub" is unknown and the error quotes it as given.
TEST(GitHub, Registry) {
  const auto p = ByName("github");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ((*p)->Name(), "github");
  EXPECT_FALSE(ByName("GitHub").has_value());
  EXPECT_EQ(ByName("GitHub").error().What(), R"(unknown update provider "GitHub")");
  const auto embedded = ForEmbedded("gh-releases-zsync|a|b|latest|x.zsync");
  ASSERT_NE(embedded, nullptr);
  EXPECT_EQ(embedded->Name(), "github");

  // The registry's providers use the process-wide addresses.
  Fixture f;
  f.Serve("o/app", Json::array({Release("v1", {Asset("A.AppImage")})}));
  // ByName builds its providers from the current endpoints at call time, so the server address set
  // here takes effect. It is put back straight away because the setting is process-wide.
  const Endpoints saved = CurrentEndpoints();
  SetEndpoints({.github_api_base = f.server->URL()});
  const auto info = ByName("github").value()->Resolve(testkit::Background(), {.Repo = "o/app"});
  SetEndpoints(saved);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->DownloadURL, "https://dl.example/A.AppImage");
}

}  // namespace
}  // namespace vendaro::appimage::providers
