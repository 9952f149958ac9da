// Answers of the release APIs built to exhaust the daemon: nesting far past the reader's bound
// and lists of millions of empty releases fail at a bound, for every provider.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/adapter/appimage/providers/forge_test_server.hpp"
#include "internal/adapter/appimage/providers/gitea.hpp"
#include "internal/adapter/appimage/providers/github.hpp"
#include "internal/adapter/appimage/providers/gitlab.hpp"
#include "internal/testkit/hostile_json.hpp"
#include "internal/testkit/scratch.hpp"

namespace vendaro::appimage::providers {
namespace {

using testing::HasSubstr;

// One server plays every forge. For each pair of provider and body, Serve replaces the body at
// that provider's target, and the resolution must fail with the text of the bound it crosses.
TEST(HostileReleases, EveryProviderFailsAtTheReadersBounds) {
  ForgeServer f;
  const Endpoints plain = f.Plain();
  // GitHub is pointed at the server through its API base; the other three use the plain host
  // endpoints.
  GitHub github{Endpoints{.github_api_base = f.server->URL()}};
  GitLab gitlab{plain};
  Codeberg codeberg{plain};
  Forgejo forgejo{plain};
  struct Provider {
    const char* name;
    const UpdateProvider& provider;
    Config cfg;
    std::string target;
  };
  // The target is the exact path each provider requests for its Config. For Forgejo, the Host and
  // AllowPrereleases settings lead to the list path rather than the single-release path.
  const Provider providers[] = {
      {"github", github, {.Repo = "o/app"}, "/repos/o/app/releases?per_page=30"},
      {"gitlab", gitlab, {.Repo = "o/app"}, "/api/v4/projects/o%2Fapp/releases"},
      {"codeberg latest", codeberg, {.Repo = "o/app"}, "/api/v1/repos/o/app/releases/latest"},
      {"forgejo list",
       forgejo,
       {.Repo = "o/app", .Host = f.Host(), .AllowPrereleases = true},
       "/api/v1/repos/o/app/releases"},
  };
  struct Body {
    const char* name;
    std::string text;
    std::string want;
  };
  // The three million objects are expected to fail on the response size before any parsing, while
  // the other bodies reach the JSON reader's nesting or item limits.
  const Body bodies[] = {
      {"deep nesting", R"([{"tag_name":"v1","x":)" + testkit::DeepArrays() + "}]",
       "json: nested too deeply"},
      {"a million empty releases", testkit::EmptyObjects(1000000), "json: too many items"},
      {"millions of empty releases", testkit::EmptyObjects(3000000), "response body too large"},
      {"700,000 values in short lists", testkit::ShortLists(2 << 20, 999), "json: too many items"},
      {"a thousand assets too many",
       R"([{"tag_name":"v1","assets":)" + testkit::EmptyObjects(2000) + "}]",
       "json: too many items"},
  };
  for (const auto& p : providers) {
    for (const auto& b : bodies) {
      f.Serve(p.target, b.text);
      const auto info = p.provider.Resolve(testkit::Background(), p.cfg);
      // Conversion to bool tests for success, so any result, even one that resolved, fails the
      // case.
      ASSERT_FALSE(info) << p.name << ", " << b.name;
      EXPECT_THAT(info.error().What(), HasSubstr(b.want)) << p.name << ", " << b.name;
    }
  }
}

}  // namespace
}  // namespace vendaro::appimage::providers
