#include "internal/adapter/brew/brew.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "internal/adapter/brew/fake_brew_test.hpp"
#include "internal/testkit/recording_emitter.hpp"
#include "pkg/vendaroapi/errors.hpp"

namespace vendaro::brew {
namespace {

using testing::Argv;
using testing::Bg;
using ::testing::ElementsAre;
using testing::FakeBrew;
using ::testing::HasSubstr;
using testing::Make;
using ::testing::StartsWith;
using testkit::Signal;

// Turns a Result into a Status so that calls with different result types fit into one list of
// cases.
template <class T>
platform::Status StatusOf(const platform::Result<T>& r) {
  if (!r) return platform::Fail(r.error());
  return platform::Ok();
}

TEST(CommandLineTest, EveryOperationRunsItsExactCommand) {
  FakeBrew tool;
  tool.Answer("*", "");
  auto brew = Make(tool);
  struct Case {
    std::function<void()> run;
    std::vector<Argv> calls;
  } cases[] = {
      {[&] { (void)brew->Info(Bg()); }, {{"--version"}}},
      {[&] { (void)brew->GetDetails(Bg(), "wget"); }, {{"info", "--json=v2", "--", "wget"}}},
      {[&] { (void)brew->Install(Bg(), "op", "wget"); }, {{"install", "--", "wget"}}},
      {[&] { (void)brew->Uninstall(Bg(), "op", "wget"); }, {{"uninstall", "--", "wget"}}},
      {[&] { (void)brew->Reinstall(Bg(), "op", "wget"); }, {{"reinstall", "--", "wget"}}},
      {[&] { (void)brew->ApplyUpdate(Bg(), "op", "wget"); }, {{"upgrade", "--", "wget"}}},
      {[&] { (void)brew->ApplyAllUpdates(Bg(), "op"); }, {{"upgrade"}}},
      {[&] { (void)brew->CheckUpdates(Bg()); }, {{"outdated", "--json=v2"}}},
      {[&] { (void)brew->ListInstalled(Bg()); }, {{"list", "--versions"}}},
      {[&] { (void)brew->ListRepositories(Bg()); }, {{"tap"}}},
      {[&] { (void)brew->AddRepository(Bg(), "user/repo", ""); }, {{"tap", "--", "user/repo"}}},
      {[&] { (void)brew->AddRepository(Bg(), "user/repo", "https://git.example/r.git"); },
       {{"tap", "--", "user/repo", "https://git.example/r.git"}}},
      {[&] { (void)brew->RemoveRepository(Bg(), "user/repo"); }, {{"untap", "--", "user/repo"}}},
      {[&] { (void)brew->Refresh(Bg()); }, {{"update"}}},
      {[&] { (void)brew->Clean(Bg()); }, {{"cleanup"}}},
  };
  // Each case makes one brew call from the home directory. The expected sudo argv has no env, so
  // the policy Make uses by default has every switch off.
  for (const auto& c : cases) {
    SCOPED_TRACE(testkit::Joined(c.calls.front()));
    tool.Clear();
    c.run();
    EXPECT_EQ(tool.Calls(), c.calls);
    EXPECT_THAT(tool.Dirs(), ElementsAre(tool.layout().home));
    Argv sudo = {"-H", "-u", "linuxbrew", tool.layout().Program()};
    sudo.insert(sudo.end(), c.calls.front().begin(), c.calls.front().end());
    EXPECT_THAT(tool.SudoCalls(), ElementsAre(sudo));
  }
}

TEST(CommandLineTest, PolicySwitchesGoThroughEnv) {
  FakeBrew tool;
  tool.Answer("*", "");
  const std::string program = tool.layout().Program();
  // The first policy turns on analytics only. Each SetPolicy takes effect on the next Refresh, and
  // the empty policy drops env altogether.
  auto brew = Make(tool, nullptr, {.NoAutoUpdate = false, .NoAnalytics = true});
  ASSERT_TRUE(brew->Refresh(Bg()));
  brew->SetPolicy({.NoAutoUpdate = true, .NoAnalytics = true, .NoInstallCleanup = true});
  ASSERT_TRUE(brew->Refresh(Bg()));
  brew->SetPolicy({});
  ASSERT_TRUE(brew->Refresh(Bg()));
  EXPECT_THAT(
      tool.SudoCalls(),
      ElementsAre(
          Argv{"-H", "-u", "linuxbrew", "env", "HOMEBREW_NO_ANALYTICS=1", program, "update"},
          Argv{"-H", "-u", "linuxbrew", "env", "HOMEBREW_NO_AUTO_UPDATE=1",
               "HOMEBREW_NO_ANALYTICS=1", "HOMEBREW_NO_INSTALL_CLEANUP=1", program, "update"},
          Argv{"-H", "-u", "linuxbrew", program, "update"}));
}

TEST(CommandLineTest, NamesThatLookLikeOptionsAreRefused) {
  FakeBrew tool;
  tool.Answer("*", "");
  auto brew = Make(tool);
  // Every call runs while the list is being built, and each must be refused before brew starts,
  // which the empty Calls check below confirms.
  std::vector<std::pair<const char*, platform::Status>> cases = {
      {"install", brew->Install(Bg(), "op", "--HEAD")},
      {"uninstall", brew->Uninstall(Bg(), "op", "-f")},
      {"reinstall", brew->Reinstall(Bg(), "op", "--force")},
      {"upgrade", brew->ApplyUpdate(Bg(), "op", "--greedy")},
      {"details", StatusOf(brew->GetDetails(Bg(), "--eval-all"))},
      {"search", StatusOf(brew->Search(Bg(), "--desc x"))},
      {"tap name", brew->AddRepository(Bg(), "--force", "")},
      {"tap URL", brew->AddRepository(Bg(), "user/repo", "--custom-remote")},
      {"untap", brew->RemoveRepository(Bg(), "-f")},
  };
  for (const auto& [name, st] : cases) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().What(), HasSubstr("begins with \"-\""));
  }
  EXPECT_TRUE(tool.Calls().empty());
  // The exact text joins the kind name from checkPackageName with checkArg's suffix.
  EXPECT_EQ(brew->Install(Bg(), "op", "--HEAD").error().What(),
            "invalid brew package name \"--HEAD\": begins with \"-\"");
}

TEST(CommandLineTest, OnlyPackageAndTapNamesReachBrew) {
  FakeBrew tool;
  tool.Answer("*", "");
  auto brew = Make(tool);
  using Call = std::function<platform::Status(const std::string&)>;
  const Call details = [&](const std::string& n) { return StatusOf(brew->GetDetails(Bg(), n)); };
  const Call install = [&](const std::string& n) { return brew->Install(Bg(), "op", n); };
  const Call tap = [&](const std::string& n) { return brew->AddRepository(Bg(), n, ""); };
  const Call untap = [&](const std::string& n) { return brew->RemoveRepository(Bg(), n); };
  // Refused as package names: paths, URLs, dot parts, the two-part tap form, four parts, an empty
  // name, whitespace, a newline and shell punctuation.
  for (const std::string name :
       {"/srv/x/evil.rb", "./evil.rb", "https://evil.example/x.rb", "file:///srv/x.rb", ".", "..",
        "user/repo", "user/../name", "a/b/c/d", "", "we get", "x\ny", "name;rm"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(details(name));
    EXPECT_FALSE(install(name));
  }
  // A tap name needs exactly two valid parts, so one part, three parts, dot parts and URLs all
  // fail.
  for (const std::string name : {"user", "user/repo/x", "../repo", "user/.", "https://x/y"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(tap(name));
    EXPECT_FALSE(untap(name));
  }
  EXPECT_TRUE(tool.Calls().empty());
  EXPECT_EQ(details("/srv/x/evil.rb").error().What(),
            "invalid brew package name \"/srv/x/evil.rb\"");

  for (const std::string name : {"wget", "node@20", "gtk+3", "libfoo_bar-1.2", "user/repo/name"})
    EXPECT_TRUE(install(name)) << name;
  EXPECT_TRUE(tap("user/homebrew-repo"));
  EXPECT_TRUE(untap("user/repo"));
  // Seven runs: five installs, one tap and one untap; no details call was made with a valid name.
  EXPECT_EQ(tool.Calls().size(), 7u);
}

TEST(AvailabilityTest, WithoutTheProgramNothingRuns) {
  FakeBrew tool;
  tool.Answer("*", "");
  // Even with the program gone, Info still fills in Backend and Scope.
  tool.RemoveProgram();
  auto brew = Make(tool);
  auto info = brew->Info(Bg());
  EXPECT_FALSE(info.Available);
  EXPECT_EQ(info.Backend, "brew");
  EXPECT_EQ(info.Scope, "system");
  std::vector<platform::Status> results = {
      StatusOf(brew->Search(Bg(), "")),
      StatusOf(brew->Search(Bg(), "wget")),
      StatusOf(brew->GetDetails(Bg(), "wget")),
      StatusOf(brew->CheckUpdates(Bg())),
      StatusOf(brew->ListInstalled(Bg())),
      StatusOf(brew->ListRepositories(Bg())),
      brew->Install(Bg(), "op", "wget"),
      brew->Uninstall(Bg(), "op", "wget"),
      brew->Reinstall(Bg(), "op", "wget"),
      brew->ApplyUpdate(Bg(), "op", "wget"),
      brew->ApplyAllUpdates(Bg(), "op"),
      brew->AddRepository(Bg(), "a/b", ""),
      brew->RemoveRepository(Bg(), "a/b"),
      brew->Refresh(Bg()),
      brew->Clean(Bg()),
  };
  // Every operation, including a search with empty text, fails with ErrBackendUnavailable, and
  // sudo is never started.
  for (std::size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(results[i]);
    EXPECT_TRUE(platform::Is(results[i].error(), api::ErrBackendUnavailable()));
  }
  EXPECT_TRUE(tool.SudoCalls().empty());
}

TEST(InfoTest, VersionFromTheHomebrewLine) {
  struct Case {
    std::string out;
    int rc;
    bool available;
    std::string version;
  } cases[] = {
      {"Homebrew 4.3.1\nHomebrew/homebrew-core (git revision 1a2b)\n", 0, true, "4.3.1"},
      {"\n  Warning: something\nHomebrew 4.4.0-12-gabc\n", 0, true, "4.4.0-12-gabc"},
      {"Homebrew\n", 0, true, ""},
      {"brew, unknown\n", 0, true, ""},
      {"Homebrew 4.3.1\n", 1, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    FakeBrew tool;
    tool.Answer("--version", c.out, c.rc);
    auto info = Make(tool)->Info(Bg());
    EXPECT_EQ(info.Available, c.available);
    EXPECT_EQ(info.Version, c.version);
  }
}

TEST(ErrorsTest, PlainCommandsReturnTheirOwnError) {
  FakeBrew tool;
  tool.Answer("*", "", 1, "Error: nope\n");
  auto brew = Make(tool);
  for (const auto& st : {brew->AddRepository(Bg(), "a/b", ""), brew->RemoveRepository(Bg(), "a/b"),
                         brew->Refresh(Bg()), brew->Clean(Bg())}) {
    ASSERT_FALSE(st);
    // plain returns the process error unprefixed, while ListRepositories prefixes it with "brew
    // tap: ".
    EXPECT_EQ(st.error().What(), "exit status 1");
  }
  auto taps = brew->ListRepositories(Bg());
  ASSERT_FALSE(taps);
  EXPECT_EQ(taps.error().What(), "brew tap: exit status 1");
  // A failure status means nothing to list.
  auto updates = brew->CheckUpdates(Bg());
  ASSERT_TRUE(updates);
  EXPECT_TRUE(updates->empty());
  auto installed = brew->ListInstalled(Bg());
  ASSERT_TRUE(installed);
  EXPECT_TRUE(installed->empty());
}

TEST(ErrorsTest, CommandsThatCannotRun) {
  FakeBrew tool;
  // With sudo missing, each error names its subcommand: Search fails on its formula query first,
  // and streamed operations report "brew start: ".
  tool.RemoveSudo();
  auto brew = Make(tool);
  auto search = brew->Search(Bg(), "wget");
  ASSERT_FALSE(search);
  EXPECT_THAT(search.error().What(), StartsWith("brew search --formula: "));
  EXPECT_THAT(search.error().What(), HasSubstr("executable file not found"));
  EXPECT_THAT(brew->CheckUpdates(Bg()).error().What(), StartsWith("brew outdated: "));
  EXPECT_THAT(brew->ListInstalled(Bg()).error().What(), StartsWith("brew list: "));
  EXPECT_THAT(brew->Install(Bg(), "op", "wget").error().What(), StartsWith("brew start: "));
}

TEST(StreamTest, EveryLineIsProgressAtZero) {
  FakeBrew tool;
  // The output holds a blank line and a line padded with spaces and a carriage return, and
  // standard error carries one more line.
  tool.Answer("install -- wget", "==> Fetching wget\n\n  ==> Pouring  \r\n", 0, "Warning: x\n");
  auto em = std::make_shared<testkit::RecordingEmitter>();
  ASSERT_TRUE(Make(tool, em)->Install(Bg(), "op-1", "wget"));
  std::vector<std::string> texts;
  for (const Signal& s : em->SignalsFor("op-1")) {
    EXPECT_EQ(s.kind, Signal::Kind::kProgress);
    EXPECT_EQ(s.progress, 0);
    texts.push_back(s.status);
  }
  // Lines are trimmed, the blank line is kept as empty text, and the standard error line arrives
  // last as ordinary progress.
  EXPECT_THAT(texts, ElementsAre("==> Fetching wget", "", "==> Pouring", "Warning: x"));
}

TEST(StreamTest, FailureNamesTheArguments) {
  FakeBrew tool;
  tool.Answer("upgrade -- wget", "==> Upgrading\n", 3);
  auto st = Make(tool)->ApplyUpdate(Bg(), "op", "wget");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "brew upgrade wget: exit status 3");
}

TEST(StreamTest, OverlongLineEndsReportingNotTheCommand) {
  FakeBrew tool;
  // The 100000-byte line is longer than kLineLimit, so only "first" is reported and "last" never
  // is, yet the command still succeeds.
  tool.Answer("upgrade", "first\n" + std::string(100000, 'y') + "\nlast\n", 0);
  auto em = std::make_shared<testkit::RecordingEmitter>();
  ASSERT_TRUE(Make(tool, em)->ApplyAllUpdates(Bg(), "op"));
  auto signals = em->SignalsFor("op");
  ASSERT_EQ(signals.size(), 1u);
  EXPECT_EQ(signals[0].status, "first");
}

}  // namespace
}  // namespace vendaro::brew
