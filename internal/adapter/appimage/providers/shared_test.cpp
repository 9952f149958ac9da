/*
 * Tests the helpers the providers share: asset pattern matching and choice, version text and the
 * size rule, the GitHub token's precedence and its reads under concurrent writes, the two plain
 * HTTP requests, and the registry's answers for unknown input. Most tests walk a table of cases
 * and label each failure with its inputs. The HTTP test runs against a local test server whose
 * answer depends on the request path. The token tests set the process-wide token back to empty at
 * the end, so later reads fall back to the environment.
 */
#include "internal/adapter/appimage/providers/shared.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "internal/adapter/appimage/providers/registry.hpp"
#include "internal/platform/http/httptest/server.hpp"
#include "internal/testkit/bound.hpp"
#include "internal/testkit/hostile_json.hpp"
#include "internal/testkit/scratch.hpp"

namespace vendaro::appimage::providers {
namespace {

using platform::Context;
using platform::http::httptest::ReceivedRequest;
using platform::http::httptest::Reply;
using platform::http::httptest::Server;

TEST(Assets, PatternMatching) {
  struct Case {
    std::string pattern;
    std::string name;
    bool want;
  };
  // The length rows sit at kMaxAssetName: 246 a's plus ".AppImage" (9 bytes) makes 255 and
  // matches, 247 makes 256 and does not, and 256 a's fail even under "*".
  const std::vector<Case> cases = {
      {"", "App-1.0-x86_64.AppImage", true},
      {"", "app.appimage.zsync", true},
      {"", "app.tar.gz", false},
      {"", "app.AppImage.sha256", false},
      {"*aarch64*.appimage", "App-AARCH64.AppImage", true},
      {"App-*x86_64.AppImage.zsync", "App-1.0-x86_64.AppImage.zsync", true},
      {"App-*x86_64.AppImage.zsync", "App-1.0-x86_64.AppImage", false},  // whole name
      {"app-?.appimage", "App-1.AppImage", true},
      {"app-?.appimage", "App-10.AppImage", false},
      {"*.appimage", "dir/App.AppImage", false},  // "*" stops at "/"
      {"app-[0-9].appimage", "App-7.AppImage", true},
      {"app-[^0-9].appimage", "App-7.AppImage", false},
      {"app-[^0-9].appimage", "App-x.AppImage", true},
      {"app\\*.appimage", "App*.AppImage", true},
      {"app\\*.appimage", "AppX.AppImage", false},
      {"ä-?.appimage", "Ä-ü.AppImage", true},  // one character is one code point
      // Malformed patterns match nothing, not even what their prefix would.
      {"app[", "app[", false},
      {"*[]", "x", false},
      {"app\\", "app\\", false},
      {"[a-", "a", false},
      {"x[z-ac-eb]", "xb", true},  // the empty range z-a takes nothing, the others stay
      {"x[z-ac-eb]", "xa", false},
      {"x[^c-ez-a]", "xa", true},
      // A name longer than a file name can be is none.
      {"", std::string(246, 'a') + ".AppImage", true},
      {"", std::string(247, 'a') + ".AppImage", false},
      {"*", std::string(256, 'a'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchAssetPattern(c.pattern, c.name), c.want) << c.pattern << " " << c.name;
  }
}

// Patterns of tens of thousands of characters, as an AppImage's update information may hold,
// over thousands of assets: each name costs no more than its own length allows.
TEST(Assets, LongPatternsOverManyNamesEnd) {
  std::vector<std::string> names;
  // Each name is about 180 bytes, below kMaxAssetName, so all 5000 names are really matched
  // against the pattern rather than rejected for their length.
  for (int i = 0; i < 5000; ++i) {
    names.push_back(fmt::format("App-{}-{}-x86_64.AppImage.zsync", i, std::string(150, 'x')));
  }
  // Neither pattern can match: the first needs 30000 a's before ".zsync", and the second needs a
  // name ending in "b" while every name ends in "c". So the result must be nullopt, and only the
  // running time is under test.
  for (const std::string& pattern :
       {testkit::Repeated("*a", 30000) + ".zsync", "*[" + testkit::Repeated("b", 30000) + "]"}) {
    // The promise is shared with the thread, so a detached thread that outlives the test still has
    // a live place to store its value.
    auto done = std::make_shared<std::promise<std::optional<size_t>>>();
    auto chosen = done->get_future();
    // Only detects a hang; left behind should it not end.
    std::thread([done, names, pattern] {
      done->set_value(pickBestAsset(names, pattern));
    }).detach();
    ASSERT_EQ(chosen.wait_for(testkit::Bound(testkit::kBound)), std::future_status::ready)
        << "the choice did not end for a pattern of " << pattern.size() << " bytes";
    EXPECT_EQ(chosen.get(), std::nullopt);
  }
}

TEST(Assets, Choice) {
  struct Case {
    std::vector<std::string> names;
    std::string pattern;
    std::optional<size_t> want;
  };
  // With no pattern, row one picks index 1 because x86_64 replaces the first match, arm64, and the
  // later amd64 does not displace it. In row two, i386 is not ARM, so it replaces armhf. In row
  // three it comes first and is kept.
  const std::vector<Case> cases = {
      {{"App-arm64.AppImage", "App-x86_64.AppImage", "App-amd64.AppImage"}, "", 1},
      {{"App-armhf.AppImage", "App-i386.AppImage"}, "", 1},
      {{"App-i386.AppImage", "App-armhf.AppImage"}, "", 0},
      {{"App-one.AppImage", "App-two.AppImage"}, "", 0},
      // "Charm" counts as ARM, so a plain x86-64 name does not displace it, but a name
      // without either mark does.
      {{"Charm-x86_64.AppImage", "App-x86_64.AppImage"}, "", 1},
      {{"notes.txt", "App-arm64.AppImage", "App.tar.gz"}, "", 1},
      {{"notes.txt", "App.tar.gz"}, "", std::nullopt},
      {{}, "", std::nullopt},
      {{"App-x86_64.AppImage", "App-x86_64.AppImage.zsync"}, "*.zsync", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pickBestAsset(c.names, c.pattern), c.want) << testing::PrintToString(c.names);
  }
  // "Charm-x86_64" carries both an x86-64 mark and an ARM mark. A name with only the x86-64 mark
  // is preferred over it, and never the other way round.
  EXPECT_TRUE(preferAsset("App-x86_64.AppImage", "Charm-x86_64.AppImage"));
  EXPECT_FALSE(preferAsset("Charm-x86_64.AppImage", "App-x86_64.AppImage"));
}

TEST(Rules, VersionTextAndSizeRule) {
  EXPECT_EQ(versionText("v", "Release One"), "Release One");
  EXPECT_EQ(versionText("v1.2", "n"), "1.2");
  EXPECT_EQ(versionText("vv1", "n"), "v1");
  EXPECT_EQ(versionText("1.0", "n"), "1.0");
  EXPECT_EQ(versionText("", ""), "");

  EXPECT_TRUE(sizeRule(10, 11));
  EXPECT_FALSE(sizeRule(10, 10));
  EXPECT_FALSE(sizeRule(-1, 10));
  EXPECT_FALSE(sizeRule(10, 0));
}

TEST(Token, SetTokenWinsOverEnvironment) {
  // Any existing GITHUB_TOKEN is overwritten. It is unset at the end, so the final empty result
  // shows that neither source gives a token.
  ASSERT_EQ(setenv("GITHUB_TOKEN", "from-env", 1), 0);
  SetGitHubToken("");
  EXPECT_EQ(currentGitHubToken(), "from-env");
  SetGitHubToken("configured");
  EXPECT_EQ(currentGitHubToken(), "configured");
  SetGitHubToken("");
  ASSERT_EQ(unsetenv("GITHUB_TOKEN"), 0);
  EXPECT_EQ(currentGitHubToken(), "");
}

// The token changes while requests read it: every read sees one whole token.
TEST(Token, AChangeWhileRequestsReadItIsWhole) {
  const std::string tokens[] = {std::string(200, 'a'), std::string(300, 'b')};
  // The writer alternates two tokens of different lengths, so a read that raced a write would show
  // up as a string equal to neither.
  std::atomic<bool> stop = false;
  std::thread writer([&] {
    for (int i = 0; i < 20000 && !stop; ++i) SetGitHubToken(tokens[i % 2]);
  });
  size_t torn = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string t = currentGitHubToken();
    // An empty read comes from before the writer's first set and is not counted as torn.
    if (!t.empty() && t != tokens[0] && t != tokens[1]) ++torn;
  }
  // stop ends the writer early if the reader finishes first.
  stop = true;
  writer.join();
  SetGitHubToken("");
  EXPECT_EQ(torn, 0u);
}

TEST(Http, GetAndHead) {
  // /ok and /sized answer 200 and every other path answers 404, giving one path per outcome.
  auto server = Server::Start([](const ReceivedRequest& req, std::stop_token) -> Reply {
                  if (req.target == "/ok") return {200, {}, "body"};
                  if (req.target == "/sized") return {200, {}, std::string(1234, 'x')};
                  return {404, {}, "no"};
                }).value();
  const auto ctx = testkit::Background();
  EXPECT_EQ(httpGetUA(ctx, server->URL() + "/ok").value(), "body");
  const auto missing = httpGetUA(ctx, server->URL() + "/gone");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().What(), "http 404 for " + server->URL() + "/gone");
  EXPECT_EQ(headContentLength(ctx, server->URL() + "/sized").value(), 1234);
  // Every request, GET or HEAD, carries the program's User-Agent.
  for (const auto& r : server->Requests()) EXPECT_EQ(r.headers.Get("User-Agent"), kUserAgent);
  // The last request was a HEAD, so the size of 1234 came from a HEAD and not from a GET.
  EXPECT_EQ(server->Requests().back().method, "HEAD");

  // An ftp URL fails inside the client before any status exists, so its error has the "http get"
  // prefix rather than an "http %d" text.
  const auto refused = httpGetUA(ctx, "ftp://127.0.0.1/x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().What(), testing::StartsWith("http get: "));
}

TEST(Registry, UnknownNamesAndInformation) {
  const auto p = ByName("no-such-provider");
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().What(), R"(unknown update provider "no-such-provider")");
  // An unregistered prefix finds no provider. The empty string finds none either, because a
  // provider with an empty EmbeddedPrefix, such as zsync, is skipped.
  EXPECT_EQ(ForEmbedded("bintray-zsync|a|b"), nullptr);
  EXPECT_EQ(ForEmbedded(""), nullptr);
}

}  // namespace
}  // namespace vendaro::appimage::providers
