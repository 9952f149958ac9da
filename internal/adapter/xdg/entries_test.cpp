/*
 * Tests for finding desktop-entry sources and watch directories, and for the publish action. Each
 * test builds recording fakes of the backends and, for the system scope, a facade fixture that
 * supplies the priority rules and a capturing logger. The tests then check the order of the
 * sources, the paths of each source, how backend errors travel, empty backends, how watch-dir
 * failures are logged, and the two outcomes of the publish action.
 */
#include "internal/adapter/xdg/entries.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/adapter/xdg/test_support.hpp"
#include "internal/testkit/facade_fixture.hpp"

namespace vendaro::xdg {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testkit::bg;

// Backends that answer with fixed directories and record what they were asked.
struct Fakes {
  // The order in which the fakes were called. Only the cask, entry-root, profile and export fakes
  // add to it, so tests compare that sequence and nothing else.
  std::vector<std::string> calls;
  EntryBackends b;
  Fakes() {
    b.RelaxCaskPayloads = [this] {
      calls.push_back("relax");
      return RelaxedPayloads{2, platform::Ok()};
    };
    b.BrewEntryRoots = [this] {
      calls.push_back("entries");
      return PathList(std::vector<std::string>{"/brew/apps"});
    };
    b.BrewIconRoots = [] { return PathList(std::vector<std::string>{"/brew/icons"}); };
    b.BrewWatchDirs = [] {
      return PathList(std::vector<std::string>{"/brew/apps", "/brew/Caskroom"});
    };
    // The second root ends in a slash, so SourcesOfEachBackend can show that the joined paths come
    // out as "/nix/p2/share/applications" with no doubled separator.
    b.NixProfileRoots = [this](const api::Scope& scope) {
      calls.push_back("profiles " + scope);
      return PathList(std::vector<std::string>{"/nix/p1", "/nix/p2/"});
    };
    b.NixWatchDirs = [](const api::Scope& scope) {
      return PathList(std::vector<std::string>{"/nix/" + scope});
    };
    b.AppImageExports = [this](const api::Scope& scope) {
      calls.push_back("exports " + scope);
      return platform::Result<Exports>(Exports{"/ai/apps", "/ai/icons", "/ai/bin"});
    };
  }
};

// Each Nix profile root becomes its own "nix" source, so the two fake roots show up as two
// adjacent "nix" names.
std::vector<std::string> backendsOf(const std::vector<Source>& sources) {
  std::vector<std::string> out;
  for (const Source& s : sources) out.push_back(s.Backend);
  return out;
}

// For example, "nix first" lists nix and flatpak. That gives the two nix sources, then brew and
// appimage in fallback order. Flatpak gives nothing. An order that names a backend twice yields it
// twice.
TEST(SystemEntrySourcesTest, OrderFollowsTheDefaultPriority) {
  struct Case {
    const char* name;
    std::vector<std::string> order;
    bool fail_load;
    std::vector<std::string> want;
  } cases[] = {
      {"nix first", {"nix", "flatpak"}, false, {"nix", "nix", "brew", "appimage"}},
      {"none of ours", {"snap", "flatpak"}, false, {"brew", "nix", "nix", "appimage"}},
      {"empty order", {}, false, {"brew", "nix", "nix", "appimage"}},
      {"priority unreadable", {"appimage"}, true, {"brew", "nix", "nix", "appimage"}},
      {"named twice",
       {"appimage", "appimage"},
       false,
       {"appimage", "appimage", "brew", "nix", "nix"}},
  };
  // A fresh fixture and fresh fakes for each case keep rules, logs and call records from leaking
  // into the next case.
  for (const Case& c : cases) {
    testkit::FacadeFixture f;
    api::Priority rules;
    rules.Default.Order = c.order;
    f.priority->SetRules(rules);
    // The rules still name appimage first, but a failed load falls back to brew, nix, appimage,
    // and discovery succeeds anyway.
    if (c.fail_load) f.priority->FailLoad(platform::Error("parse priority.toml: bad"));
    Fakes fakes;
    auto got = system::entrySources(bg(), *f.vendaro, fakes.b, *f.log.logger());
    ASSERT_TRUE(got) << c.name << ": " << got.error().What();
    EXPECT_THAT(backendsOf(*got), ElementsAreArray(c.want)) << c.name;
  }
}

TEST(SystemEntrySourcesTest, SourcesOfEachBackend) {
  testkit::FacadeFixture f;
  Fakes fakes;
  auto got = system::entrySources(bg(), *f.vendaro, fakes.b, *f.log.logger());
  ASSERT_TRUE(got) << got.error().What();
  // Four sources: brew, one for each of the two Nix roots, then appimage. Index 2 is therefore the
  // second root.
  ASSERT_EQ(got->size(), 4u);
  const Source& brew = (*got)[0];
  EXPECT_THAT(brew.AppDirs, ElementsAre("/brew/apps"));
  EXPECT_THAT(brew.IconDirs, ElementsAre("/brew/icons"));
  // The bin directory is the fixed Homebrew constant, not taken from any fake.
  EXPECT_EQ(brew.BinDir, "/var/home/linuxbrew/.linuxbrew/bin");
  const Source& p2 = (*got)[2];
  EXPECT_THAT(p2.AppDirs, ElementsAre("/nix/p2/share/applications"));
  EXPECT_THAT(p2.IconDirs, ElementsAre("/nix/p2/share/icons"));
  EXPECT_EQ(p2.BinDir, "/nix/p2/bin");
  const Source& ai = (*got)[3];
  EXPECT_THAT(ai.AppDirs, ElementsAre("/ai/apps"));
  EXPECT_THAT(ai.IconDirs, ElementsAre("/ai/icons"));
  EXPECT_EQ(ai.BinDir, "/ai/bin");
  // The cask pass runs before the entry roots. The icon-root fake records nothing, so it does not
  // appear here.
  EXPECT_THAT(fakes.calls, ElementsAre("relax", "entries", "profiles system", "exports system"));
  EXPECT_NE(f.log.Find({"level=INFO", "opened cask payloads to all users", "paths=2"}), "");
}

TEST(SystemEntrySourcesTest, AnyBackendFailureSuppressesTheWholeRun) {
  const platform::Error boom("boom");
  // Each pass makes a different one of the five source-discovery backends fail, while the rest
  // keep their fixed answers.
  for (int which = 0; which < 5; ++which) {
    testkit::FacadeFixture f;
    Fakes fakes;
    switch (which) {
      case 0:
        // Files opened before the failure are still logged.
        fakes.b.RelaxCaskPayloads = [&] { return RelaxedPayloads{3, platform::Fail(boom)}; };
        break;
      case 1:
        fakes.b.BrewEntryRoots = [&] { return PathList(platform::Fail(boom)); };
        break;
      case 2:
        fakes.b.BrewIconRoots = [&] { return PathList(platform::Fail(boom)); };
        break;
      case 3:
        fakes.b.NixProfileRoots = [&](const api::Scope&) { return PathList(platform::Fail(boom)); };
        break;
      case 4:
        fakes.b.AppImageExports = [&](const api::Scope&) {
          return platform::Result<Exports>(platform::Fail(boom));
        };
        break;
    }
    auto got = system::entrySources(bg(), *f.vendaro, fakes.b, *f.log.logger());
    ASSERT_FALSE(got) << which;
    // The backend's own error comes back, not a wrapped or replaced one.
    EXPECT_TRUE(platform::Is(got.error(), boom)) << which;
    if (which == 0) {
      EXPECT_NE(f.log.Find({"level=INFO", "opened cask payloads to all users", "paths=3"}), "");
    }
  }
}

TEST(SystemEntrySourcesTest, MissingBackendsContributeNothing) {
  testkit::FacadeFixture f;
  // Every function is empty, so discovery returns no sources and no error.
  EntryBackends none;
  auto got = system::entrySources(bg(), *f.vendaro, none, *f.log.logger());
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_THAT(*got, IsEmpty());
  EXPECT_THAT(system::entryWatchDirs(none, *f.log.logger()), IsEmpty());
}

TEST(EntryWatchDirsTest, SystemAndUser) {
  platform::CapturingLogger log;
  Fakes fakes;
  EXPECT_THAT(system::entryWatchDirs(fakes.b, *log.logger()),
              ElementsAre("/nix/system", "/brew/apps", "/brew/Caskroom"));
  EXPECT_THAT(user::entryWatchDirs(fakes.b, *log.logger()), ElementsAre("/nix/user"));

  // A failing Nix lookup is logged at DEBUG and dropped, and the Homebrew directories remain. When
  // both fail, the result is an empty list, not an error.
  fakes.b.NixWatchDirs = [](const api::Scope&) { return PathList(platform::Fail("no home")); };
  EXPECT_THAT(system::entryWatchDirs(fakes.b, *log.logger()),
              ElementsAre("/brew/apps", "/brew/Caskroom"));
  EXPECT_NE(log.Find({"level=DEBUG", "nix watch dirs", "no home"}), "");
  fakes.b.BrewWatchDirs = [] { return PathList(platform::Fail("no caskroom")); };
  EXPECT_THAT(system::entryWatchDirs(fakes.b, *log.logger()), IsEmpty());
  EXPECT_NE(log.Find({"level=DEBUG", "brew watch dirs", "no caskroom"}), "");
}

TEST(UserEntrySourcesTest, NixThenAppImage) {
  Fakes fakes;
  // No facade is involved. Only the user-scope profile and export fakes are called, and Homebrew
  // is never asked.
  auto got = user::entrySources(fakes.b);
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_THAT(backendsOf(*got), ElementsAre("nix", "nix", "appimage"));
  EXPECT_THAT(fakes.calls, ElementsAre("profiles user", "exports user"));

  // The scope appears in the message, which shows the export error comes back as the backend gave
  // it.
  fakes.b.AppImageExports = [](const api::Scope& scope) {
    return platform::Result<Exports>(platform::Fail("invalid scope \"" + scope + "\""));
  };
  got = user::entrySources(fakes.b);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().What(), "invalid scope \"user\"");
}

TEST(PublishActionTest, DiscoveryFailurePublishesNothing) {
  testing::Tree t;
  platform::CapturingLogger log;
  auto publisher = NewPublisher(t.Path("share"), log.logger(), t.Records());
  // The discover lambda reads this flag by reference, so the same action is tried failing and then
  // succeeding.
  bool fail = true;
  auto action = PublishAction(
      publisher,
      [&]() -> platform::Result<std::vector<Source>> {
        if (fail) return platform::Fail("list profiles: boom");
        return std::vector<Source>{};
      },
      log.logger());
  action();
  EXPECT_NE(log.Find({"level=WARN", "desktop entry discovery failed", "list profiles: boom"}), "");
  EXPECT_FALSE(t.Exists("share/applications"));
  // No duplicates were ever recorded, which shows the publisher never ran after the discovery
  // failure.
  EXPECT_EQ(publisher->LastDuplicates(), std::nullopt);

  fail = false;
  // Even an empty list of sources is published and creates share/applications.
  action();
  EXPECT_TRUE(t.Exists("share/applications"));
  EXPECT_TRUE(publisher->LastDuplicates().has_value());
}

}  // namespace
}  // namespace vendaro::xdg
