/*
 * Checks the brew adapter's queries against FakeBrew, which answers given command lines with
 * canned output, exit status and stderr, records each call, and can leave a command hanging.
 * Answer patterns end in "*" where the rest of the command line varies. The cases cover search
 * argument handling and cask enrichment, details decoding including hostile JSON, outdated
 * formulae, installed packages with desktop entries looked up only inside the Cellar, taps, the
 * bounds on output size, and how cancellation and query deadlines end a run.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <functional>
#include <future>
#include <thread>

#include "internal/adapter/brew/brew.hpp"
#include "internal/adapter/brew/fake_brew_test.hpp"
#include "internal/adapter/brew/info_json.hpp"
#include "internal/testkit/hostile_json.hpp"
#include "internal/testkit/testkit.hpp"
#include "pkg/vendaroapi/errors.hpp"

namespace vendaro::brew {
namespace {

using testing::Argv;
using testing::Bg;
using ::testing::ElementsAre;
using testing::FakeBrew;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::Make;
using ::testing::StartsWith;

// names is raw JSON spliced in as-is, so callers pass arrays such as [] or [""]; the homepage is
// derived from the token and the version is always "1.2".
std::string Cask(const std::string& token, const std::string& names, const std::string& desc) {
  return R"({"token":")" + token + R"(","name":)" + names + R"(,"desc":")" + desc +
         R"(","homepage":"https://)" + token + R"(.example","version":"1.2"})";
}

// A call's outcome without its value.
template <class R>
platform::Status status(const R& r) {
  // Drops the value so that calls with different result types fit one std::function returning
  // Status.
  return r ? platform::Ok() : platform::Fail(r.error());
}

std::vector<std::string> Names(const std::vector<api::SearchResult>& rs) {
  std::vector<std::string> out;
  // Joins ID|Name|Summary|Source into one string so that a whole hit is compared at once.
  for (const auto& r : rs) out.push_back(r.ID + "|" + r.Name + "|" + r.Summary + "|" + r.Source);
  return out;
}

TEST(SearchTest, BlankTextRunsNothingAndOtherTextGoesUntrimmed) {
  FakeBrew tool;
  tool.Answer("search --formula --  fire fox ", "firefox-cli\n");
  tool.Answer("search --cask --  fire fox ", "");
  auto brew = Make(tool);
  // Whitespace only: the result must be empty and brew never run.
  auto none = brew->Search(Bg(), " \t ");
  ASSERT_TRUE(none);
  EXPECT_THAT(*none, IsEmpty());
  EXPECT_THAT(tool.Calls(), IsEmpty());

  // The answer keys carry two spaces after "--": one separates the words, the other is the query's
  // own leading space.
  auto hits = brew->Search(Bg(), " fire fox ");
  ASSERT_TRUE(hits) << hits.error().What();
  EXPECT_THAT(Names(*hits), ElementsAre("firefox-cli|firefox-cli||homebrew-core"));
  auto calls = tool.Calls();
  // The two searches run on separate threads, so their call order varies; sorting makes the
  // comparison stable.
  std::sort(calls.begin(), calls.end());
  EXPECT_THAT(calls, ElementsAre(Argv{"search", "--cask", "--", " fire fox "},
                                 Argv{"search", "--formula", "--", " fire fox "}));
}

TEST(SearchTest, FormulaeFirstThenEnrichedCasks) {
  FakeBrew tool;
  // Formula output has padding and a blank line, which must be trimmed and dropped.
  tool.Answer("search --formula -- code", "  code-server\n\n  vscode-cli \n");
  // visual-studio-code appears twice, so only its later hit should be enriched.
  tool.Answer("search --cask -- code", "visual-studio-code\nnocode\nbare\nvisual-studio-code\n");
  // The info answer mixes in a formula with a malformed versions value, a cask with no names, one
  // whose only name is empty, and one that was never a hit.
  tool.Answer("info --json=v2 -- *",
              R"({"formulae":[{"name":"weird","versions":7}],"casks":[)" +
                  Cask("visual-studio-code", R"(["Microsoft Visual Studio Code","VS Code"])",
                       "Code editor") +
                  "," + Cask("nocode", "[]", "No name") + "," + Cask("bare", R"([""])", "") + "," +
                  Cask("not-a-hit", R"(["Other"])", "x") + "]}");
  auto hits = Make(tool)->Search(Bg(), "code");
  ASSERT_TRUE(hits) << hits.error().What();
  EXPECT_THAT(
      Names(*hits),
      ElementsAre("code-server|code-server||homebrew-core", "vscode-cli|vscode-cli||homebrew-core",
                  "visual-studio-code|visual-studio-code||homebrew-cask",
                  "nocode|nocode|No name|homebrew-cask", "bare|bare||homebrew-cask",
                  // The later of two equal hits is the one enriched.
                  "visual-studio-code|Microsoft Visual Studio "
                  "Code|Code editor|homebrew-cask"));
  for (const auto& h : *hits) {
    EXPECT_EQ(h.AppID, h.ID);
    EXPECT_EQ(h.Backend, "brew");
  }
}

TEST(SearchTest, EnrichesAtMostFiftyTokensAndSurvivesFailure) {
  std::string out, casks;
  // Builds 60 distinct tokens, cask100 to cask159, each with an info entry named "Nice <token>".
  for (int i = 0; i < 60; ++i) {
    const std::string t = "cask" + std::to_string(100 + i);
    out += t + "\n";
    casks += (i ? "," : "") + Cask(t, R"(["Nice )" + t + R"("])", "d");
  }
  {
    FakeBrew tool;
    // The formula search exits with status 1, which must count as no formula hits.
    tool.Answer("search --formula -- x", "", 1);
    tool.Answer("search --cask -- x", out);
    tool.Answer("info --json=v2 -- *", R"({"casks":[)" + casks + "]}");
    auto hits = Make(tool)->Search(Bg(), "x");
    ASSERT_TRUE(hits) << hits.error().What();
    ASSERT_EQ(hits->size(), 60u);
    int named = 0;
    for (std::size_t i = 0; i < hits->size(); ++i) {
      const bool nice = (*hits)[i].Name.starts_with("Nice ");
      // Only the first 50 hits, the ones admitted under kEnrichLimit, get names from info.
      EXPECT_EQ(nice, i < 50) << i;
      named += nice;
    }
    EXPECT_EQ(named, 50);
    Argv info_call;
    for (const auto& c : tool.Calls()) {
      if (c.front() == "info") info_call = c;
    }
    // cask149 is the 50th token and cask150 the 51st, so the info call must stop between them.
    EXPECT_THAT(info_call, ::testing::Contains("cask149"));
    EXPECT_THAT(info_call, ::testing::Not(::testing::Contains("cask150")));
  }
  // An info answer that is not JSON with a failure status, or a top-level array with status 0,
  // must leave every hit named by its token and still let the search succeed.
  for (const std::string& info : {std::string("not json"), std::string("[]")}) {
    FakeBrew tool;
    tool.Answer("search --formula -- x", "", 1);
    tool.Answer("search --cask -- x", out);
    tool.Answer("info --json=v2 -- *", info, info == "[]" ? 0 : 1);
    auto hits = Make(tool)->Search(Bg(), "x");
    ASSERT_TRUE(hits) << hits.error().What();
    ASSERT_EQ(hits->size(), 60u);
    for (const auto& h : *hits) EXPECT_EQ(h.Name, h.ID);
  }
}

TEST(DetailsTest, FormulaBeforeCask) {
  FakeBrew tool;
  tool.Answer("info --json=v2 -- both",
              R"({"formulae":[{"name":"both","desc":"A formula","homepage":"https://f.example",)"
              R"("license":"MIT","versions":{"stable":"2.0","head":"HEAD"}}],"casks":[)" +
                  Cask("both", R"(["Both App"])", "A cask") + "]}");
  tool.Answer("info --json=v2 -- app",
              R"({"formulae":[],"casks":[)" + Cask("app", R"(["App Name"])", "A cask") + "]}");
  tool.Answer("info --json=v2 -- nameless",
              R"({"formulae":[],"casks":[)" + Cask("nameless", "[]", "") + "]}");
  tool.Answer("info --json=v2 -- blank",
              R"({"formulae":[],"casks":[)" + Cask("blank", R"(["","x"])", "") + "]}");
  tool.Answer("info --json=v2 -- none", R"({"formulae":[],"casks":[]})");
  tool.Answer("info --json=v2 -- broken", R"({"formulae":{}})");
  // A failure exit with stderr text: the message must carry only the exit status, not brew's
  // stderr.
  tool.Answer("info --json=v2 -- gone", "", 1, "Error: No available formula\n");
  // Millions of empty values under a key the decoder never reads.
  tool.Answer("info --json=v2 -- wide",
              R"({"formulae":[{"name":"wide","unread":)" + testkit::ShortLists(15 << 20) + "}]}");
  // Nesting past the bound under a key the decoder never reads.
  tool.Answer("info --json=v2 -- deep",
              R"({"formulae":[{"name":"deep","unread":)" + testkit::DeepArrays() + "}]}");
  auto brew = Make(tool);

  // "both" has a formula and a cask, and the formula's fields must win, with the stable version
  // chosen over head.
  auto f = brew->GetDetails(Bg(), "both");
  ASSERT_TRUE(f) << f.error().What();
  EXPECT_EQ(f->ID, "both");
  EXPECT_EQ(f->AppID, "both");
  EXPECT_EQ(f->Name, "both");
  EXPECT_EQ(f->Summary, "A formula");
  EXPECT_EQ(f->Version, "2.0");
  EXPECT_EQ(f->Homepage, "https://f.example");
  EXPECT_EQ(f->License, "MIT");
  EXPECT_EQ(f->Backend, "brew");

  auto c = brew->GetDetails(Bg(), "app");
  ASSERT_TRUE(c) << c.error().What();
  EXPECT_EQ(c->ID, "app");
  EXPECT_EQ(c->Name, "App Name");
  EXPECT_EQ(c->Summary, "A cask");
  EXPECT_EQ(c->Version, "1.2");
  EXPECT_EQ(c->Homepage, "https://app.example");
  // Casks carry no license, so License stays empty.
  EXPECT_EQ(c->License, "");
  // An empty name list falls back to the token, while "blank" has an empty first name and keeps it
  // as-is.
  EXPECT_EQ(brew->GetDetails(Bg(), "nameless")->Name, "nameless");
  EXPECT_EQ(brew->GetDetails(Bg(), "blank")->Name, "");

  auto none = brew->GetDetails(Bg(), "none");
  ASSERT_FALSE(none);
  EXPECT_TRUE(platform::Is(none.error(), api::ErrPackageNotFound()));
  EXPECT_EQ(none.error().What(), "package not found: none");
  // "formulae" given as an object instead of an array must fail to decode.
  EXPECT_THAT(brew->GetDetails(Bg(), "broken").error().What(), StartsWith("brew info parse: "));
  EXPECT_EQ(brew->GetDetails(Bg(), "gone").error().What(), "brew info: exit status 1");
  // Both hostile documents must be refused by the decoder's bounds even though the key holding
  // them is never read.
  EXPECT_EQ(brew->GetDetails(Bg(), "deep").error().What(),
            "brew info parse: json: nested too deeply");
  EXPECT_EQ(brew->GetDetails(Bg(), "wide").error().What(), "brew info parse: json: too many items");
}

TEST(UpdatesTest, OutdatedFormulae) {
  FakeBrew tool;
  // wget lists two installed versions and jq none; the casks part must be ignored.
  tool.Answer("outdated --json=v2",
              R"({"formulae":[{"name":"wget","installed_versions":["1.21","1.20"],)"
              R"("current_version":"1.24","pinned":false},)"
              R"({"name":"jq","installed_versions":[],"current_version":"1.7"}],)"
              R"("casks":[{"name":"ignored"}]})");
  auto updates = Make(tool)->CheckUpdates(Bg());
  ASSERT_TRUE(updates) << updates.error().What();
  ASSERT_EQ(updates->size(), 2u);
  const auto& u = (*updates)[0];
  EXPECT_EQ(u.PackageID, "wget");
  EXPECT_EQ(u.Name, "wget");
  EXPECT_EQ(u.Backend, "brew");
  EXPECT_EQ(u.Scope, "system");
  // The first installed version, not the oldest, is taken as current.
  EXPECT_EQ(u.CurrentVersion, "1.21");
  EXPECT_EQ(u.NewVersion, "1.24");
  EXPECT_EQ((*updates)[1].CurrentVersion, "");

  FakeBrew bad;
  // Output that is not JSON must fail as a parse error, not as an empty list.
  bad.Answer("outdated --json=v2", "Warning: no JSON\n");
  EXPECT_THAT(Make(bad)->CheckUpdates(Bg()).error().What(), StartsWith("brew outdated parse: "));
}

TEST(InstalledTest, NamesVersionsAndDesktopEntries) {
  FakeBrew tool;
  // Covers extra versions, blank and whitespace-only lines, a package without a version, a name
  // that is no plain path component, and a package with no Cellar entries.
  tool.Answer("list --versions", "wget 1.24 1.21\n\n   \njq\nbad/../.. 1\ngimp 2.10\n");
  tool.Put(".linuxbrew/Cellar/wget/1.24/share/applications/wget.desktop");
  // Lies under the second listed version, which is never looked at, so old.desktop must not
  // appear.
  tool.Put(".linuxbrew/Cellar/wget/1.21/share/applications/old.desktop");
  // With no version, the desktop entries are looked up directly under the formula's directory.
  tool.Put(".linuxbrew/Cellar/jq/share/applications/jq.desktop");
  auto pkgs = Make(tool)->ListInstalled(Bg());
  ASSERT_TRUE(pkgs) << pkgs.error().What();
  ASSERT_EQ(pkgs->size(), 4u);
  EXPECT_EQ((*pkgs)[0].ID, "wget");
  EXPECT_EQ((*pkgs)[0].AppID, "wget");
  EXPECT_EQ((*pkgs)[0].Version, "1.24");
  EXPECT_EQ((*pkgs)[0].Scope, "system");
  EXPECT_EQ((*pkgs)[0].Backend, "brew");
  EXPECT_THAT((*pkgs)[0].DesktopIDs, ElementsAre("wget.desktop"));
  EXPECT_EQ((*pkgs)[1].Name, "jq");
  EXPECT_EQ((*pkgs)[1].Version, "");
  EXPECT_THAT((*pkgs)[1].DesktopIDs, ElementsAre("jq.desktop"));
  // The unsafe name is still listed, just without a desktop lookup.
  EXPECT_EQ((*pkgs)[2].Name, "bad/../..");
  EXPECT_THAT((*pkgs)[2].DesktopIDs, IsEmpty());
  EXPECT_THAT((*pkgs)[3].DesktopIDs, IsEmpty());
}

// The Cellar is the Homebrew user's: a link anywhere on the way to a formula's desktop
// entries would show the names in a directory of someone else.
TEST(InstalledTest, DesktopEntriesAreLookedUpInsideTheCellarOnly) {
  // Each case replaces one level of the path to the desktop entries with a link to a copy outside
  // the home that holds secret.desktop.
  struct Case {
    const char* name;
    std::string link;    // below the home: made a link to the outside directory
    std::string target;  // below the outside directory
  } cases[] = {
      {"prefix", ".linuxbrew", "prefix"},
      {"Cellar", ".linuxbrew/Cellar", "prefix/Cellar"},
      {"formula", ".linuxbrew/Cellar/app", "prefix/Cellar/app"},
      {"version", ".linuxbrew/Cellar/app/1.0", "prefix/Cellar/app/1.0"},
      {"share", ".linuxbrew/Cellar/app/1.0/share", "prefix/Cellar/app/1.0/share"},
      {"applications", ".linuxbrew/Cellar/app/1.0/share/applications",
       "prefix/Cellar/app/1.0/share/applications"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBrew tool;
    tool.Answer("list --versions", "app 1.0\n");
    const std::filesystem::path outside = tool.dir() / "outside";
    std::filesystem::create_directories(outside);
    // For the prefix case the whole prefix is moved outside and linked back, so the adapter still
    // finds brew through the link.
    if (c.link == ".linuxbrew") {
      // The program stays where the adapter looks for it.
      std::filesystem::rename(tool.layout().Prefix(), outside / "prefix");
    } else {
      // Other cases need only the real directories above the link.
      tool.Mkdir(std::filesystem::path(c.link).parent_path().string());
    }
    std::filesystem::create_directories(outside / "prefix/Cellar/app/1.0/share/applications");
    std::ofstream(outside / "prefix/Cellar/app/1.0/share/applications/secret.desktop");
    std::filesystem::create_directory_symlink(outside / c.target,
                                              std::filesystem::path(tool.layout().home) / c.link);
    auto pkgs = Make(tool)->ListInstalled(Bg());
    // A link on the way must not fail the list, only leave the package without desktop entries.
    ASSERT_TRUE(pkgs) << pkgs.error().What();
    ASSERT_EQ(pkgs->size(), 1u);
    EXPECT_THAT((*pkgs)[0].DesktopIDs, IsEmpty());
  }
}

TEST(RepositoriesTest, OneTapPerLine) {
  FakeBrew tool;
  // Tap lines are trimmed and blank lines dropped.
  tool.Answer("tap", "homebrew/core\n\n  user/extra  \n");
  auto repos = Make(tool)->ListRepositories(Bg());
  ASSERT_TRUE(repos) << repos.error().What();
  ASSERT_EQ(repos->size(), 2u);
  EXPECT_EQ((*repos)[1].ID, "user/extra");
  EXPECT_EQ((*repos)[1].Name, "user/extra");
  EXPECT_EQ((*repos)[1].URL, "");
  EXPECT_EQ((*repos)[1].Backend, "brew");
  EXPECT_EQ((*repos)[1].Scope, "system");
  EXPECT_TRUE((*repos)[1].Enabled);
}

// Every line brew prints becomes a record; an output of more lines than a JSON answer may
// hold items is refused rather than turned into a list many times its size.
TEST(OutputBoundsTest, TooManyLinesFailEveryListingCommand) {
  const size_t limit = kOutputBounds.max_items;
  // Exactly max_items lines, each one record; past_limit adds one more line.
  const std::string at_limit = testkit::Repeated("a 1\n", limit);
  const std::string past_limit = at_limit + "b\n";
  struct Case {
    std::string command;
    std::function<platform::Status(Adapter&)> call;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"search --formula -- a", [&](Adapter& b) { return status(b.Search(Bg(), "a")); },
       "brew search --formula: more than 20000 lines"},
      {"list --versions", [&](Adapter& b) { return status(b.ListInstalled(Bg())); },
       "brew list: more than 20000 lines"},
      {"tap", [&](Adapter& b) { return status(b.ListRepositories(Bg())); },
       "brew tap: more than 20000 lines"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    FakeBrew tool;
    // The cask search answers empty, so the formula search is the one that runs into the bound.
    tool.Answer("search --cask -- a", "");
    tool.Answer(c.command, at_limit);
    // At the limit every command must still succeed.
    EXPECT_TRUE(c.call(*Make(tool)));
    tool.Answer(c.command, past_limit);
    auto st = c.call(*Make(tool));
    ASSERT_FALSE(st);
    // The expected messages show the limit as 20000.
    EXPECT_EQ(st.error().What(), c.error);
  }
}

// Each desktop entry name in the Cellar becomes an item of the answer too: the installed
// list holds no more of them in all than a JSON answer may hold items.
TEST(OutputBoundsTest, TooManyDesktopEntriesFailTheInstalledList) {
  const size_t limit = kOutputBounds.max_items;
  FakeBrew tool;
  tool.Answer("list --versions", "a 1\nb\n");
  const auto a = tool.Mkdir(".linuxbrew/Cellar/a/1/share/applications");
  const auto b = tool.Mkdir(".linuxbrew/Cellar/b/share/applications");
  // The limit is split across two packages so that only the shared budget, not either package
  // alone, reaches it.
  for (size_t i = 0; i < limit; ++i)
    std::ofstream((i % 2 ? a : b) / (std::to_string(i) + ".desktop"));
  auto at_limit = Make(tool)->ListInstalled(Bg());
  ASSERT_TRUE(at_limit) << at_limit.error().What();
  EXPECT_EQ((*at_limit)[0].DesktopIDs.size() + (*at_limit)[1].DesktopIDs.size(), limit);
  // One more entry puts the total one past the limit.
  std::ofstream(a / "one-more.desktop");
  auto past_limit = Make(tool)->ListInstalled(Bg());
  ASSERT_FALSE(past_limit);
  EXPECT_EQ(past_limit.error().What(), "brew list: more than 20000 desktop entries");
}

// brew ends with a failure status when it finds nothing, and that is an empty answer; a run
// killed because the query ended found nothing out, and fails the query instead of telling
// that nothing is installed or out of date.
TEST(DeadlineTest, ARunKilledAtTheEndOfItsQueryIsNoEmptyAnswer) {
  const std::vector<
      std::pair<std::string, std::function<platform::Status(Adapter&, const platform::Context&)>>>
      cases = {
          {"search --formula *",
           [&](Adapter& b, const platform::Context& c) { return status(b.Search(c, "a")); }},
          {"outdated *",
           [&](Adapter& b, const platform::Context& c) { return status(b.CheckUpdates(c)); }},
          {"list --versions",
           [&](Adapter& b, const platform::Context& c) { return status(b.ListInstalled(c)); }},
      };
  for (const auto& [command, call] : cases) {
    SCOPED_TRACE(command);
    FakeBrew tool;
    // Each case leaves one command hanging; the cask search answers so that only the hanging
    // command decides the search's outcome.
    tool.Hang(command);
    tool.Answer("search --cask *", "");
    auto [ctx, cancel] = platform::WithCancel(Bg());
    auto brew = Make(tool);
    auto st =
        std::async(std::launch::async, [&, &call = call, &ctx = ctx] { return call(*brew, ctx); });
    // Cancelled once the run is under way, so that it is killed rather than never started.
    const auto until = std::chrono::steady_clock::now() + testkit::Bound(testkit::kBound);
    // Waits, within a bound, until the hanging command has started and its pid is known.
    while (!tool.HangingPid() && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    ASSERT_TRUE(tool.HangingPid());
    cancel();
    ASSERT_EQ(st.wait_for(testkit::Bound(testkit::kBound)), std::future_status::ready);
    // The cancelled run must fail the call rather than give an empty answer.
    EXPECT_FALSE(st.get());
  }
}

TEST(DeadlineTest, AHangingBrewIsKilledAtTheQueryDeadlineAndTheOthersAnswer) {
  FakeBrew tool;
  tool.Hang("search --formula *");
  tool.Answer("search --cask *", "");
  testkit::FacadeFixture f;
  // Long enough for the other backend to answer on a loaded machine.
  f.vendaro->SetQueryDeadlines({std::chrono::seconds(1), std::chrono::hours(1)});
  auto other = testkit::NewFake<>("flatpak");
  other->SetHits({testkit::Hit("flatpak", "org.example.Fire", "Fire")});
  f.vendaro->Register("flatpak", other);
  f.vendaro->Register("brew", Make(tool));
  // Runs on a separate thread so that a search that never returns shows up as a timeout instead of
  // blocking the test.
  auto search = std::async(std::launch::async, [&] { return f.vendaro->Search(Bg(), "fire"); });
  ASSERT_EQ(search.wait_for(testkit::Bound(testkit::kBound)), std::future_status::ready);
  auto hits = search.get();
  ASSERT_TRUE(hits && hits->has_value());
  // Only the flatpak hit remains, since brew missed its deadline.
  ASSERT_EQ((*hits)->size(), 1u);
  EXPECT_EQ((**hits)[0].Backend, "flatpak");
  EXPECT_FALSE(f.log.Find({"level=WARN", "backend missed its deadline", "backend=brew"}).empty());
  // The command itself is gone, not left behind (a run killed before it wrote its id left
  // nothing behind either).
  if (auto pid = tool.HangingPid()) {
    const auto until = std::chrono::steady_clock::now() + testkit::Bound(testkit::kBound);
    // kill with signal 0 checks whether the process still exists without sending it anything; the
    // loop waits, within a bound, for it to be gone.
    while (kill(*pid, 0) == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    EXPECT_NE(kill(*pid, 0), 0);
  }
}

}  // namespace
}  // namespace vendaro::brew
