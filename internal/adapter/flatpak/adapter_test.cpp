/*
 * Runs the Flatpak adapter against FakeTool, which scripts the flatpak command. Answer maps an
 * argument pattern to standard output, exit status and standard error, and Calls records every
 * argument vector. Put and Catalogue write files into the installation base and the catalogue.
 * Tests check the exact commands, how tool output is parsed, refused input and failures, the
 * grouping of remotes and the choice of branches. They also check the details pieced together from
 * the tool, the catalogue index, the disk and the Flathub counts.
 */
#include "internal/adapter/flatpak/adapter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "internal/adapter/flatpak/command.hpp"
#include "internal/adapter/flatpak/fake_tool_test.hpp"
#include "internal/adapter/flatpak/parse.hpp"
#include "internal/core/service/search.hpp"
#include "internal/platform/http/httptest/server.hpp"
#include "internal/platform/log.hpp"
#include "internal/testkit/recording_emitter.hpp"
#include "internal/testkit/scratch.hpp"
#include "pkg/vendaroapi/errors.hpp"

namespace vendaro::flatpak {
namespace {

using platform::Context;
using testing::Argv;
using ::testing::ElementsAre;
using testing::FakeTool;
using ::testing::HasSubstr;

// Keeps only the error of a Result, so calls that return a value can be checked the same way as
// calls that return a Status.
template <class T>
platform::Status StatusOf(const platform::Result<T>& r) {
  if (!r) return platform::Fail(r.error());
  return platform::Ok();
}

constexpr auto& Bg = testkit::Background;

// The more argument is spliced into the element as raw XML, which is how callers add summaries,
// categories, bundles or replaces. id and name are not escaped.
std::string Component(const std::string& id, const std::string& name,
                      const std::string& more = "") {
  return "<component type=\"desktop-application\"><id>" + id + "</id><name>" + name + "</name>" +
         more + "</component>";
}

// The bundle ref is runtime/<id>/x86_64/<branch>, and the one release carries version. The summary
// "Adds <name>" is checked by AddonsTest.
std::string Addon(const std::string& id, const std::string& name, const std::string& parent,
                  const std::string& branch, const std::string& version) {
  return "<component type=\"addon\"><id>" + id + "</id><extends>" + parent + "</extends><name>" +
         name + "</name><summary>Adds " + name + "</summary><releases><release version=\"" +
         version + "\"/></releases><bundle type=\"flatpak\">runtime/" + id + "/x86_64/" + branch +
         "</bundle></component>";
}

// Answer("*", "") lets every command succeed with no output, so each case sees only its own
// command lines.
TEST(CommandLineTest, EveryOperationRunsItsExactCommand) {
  FakeTool tool;
  tool.Answer("*", "");
  auto ix = appstream::NewFlatpakIndex("user");
  tool.Catalogue("one", Component("org.x.App", "App"));
  auto user = New("user", nullptr, ix, nullptr);
  auto system = New("system", nullptr, nullptr, nullptr);

  // Install first lists installed origins. With the index placing org.x.App in "one", that remote
  // goes before the ref. An id unknown to the index, or an adapter without an index (system),
  // installs bare. "--" comes before every id or query, so the search text " -v --all " passes
  // verbatim. Info runs --version with no scope flag. Reinstall asks info --show-origin first.
  struct Case {
    std::function<void()> run;
    std::vector<testing::Argv> calls;
  } cases[] = {
      {[&] { (void)user->Install(Bg(), "op", "org.x.App"); },
       {{"--user", "list", "--columns=application,origin"},
        {"--user", "install", "-y", "--noninteractive", "--", "one", "org.x.App"}}},
      {[&] { (void)user->Install(Bg(), "op", "org.y.Unknown"); },
       {{"--user", "list", "--columns=application,origin"},
        {"--user", "install", "-y", "--noninteractive", "--", "org.y.Unknown"}}},
      {[&] { (void)system->Install(Bg(), "op", "org.x.App"); },
       {{"--system", "list", "--columns=application,origin"},
        {"--system", "install", "-y", "--noninteractive", "--", "org.x.App"}}},
      {[&] { (void)user->Uninstall(Bg(), "op", "org.x.App"); },
       {{"--user", "uninstall", "-y", "--noninteractive", "--", "org.x.App"}}},
      {[&] { (void)user->ApplyUpdate(Bg(), "op", "org.x.App"); },
       {{"--user", "update", "-y", "--noninteractive", "--", "org.x.App"}}},
      {[&] { (void)user->ApplyAllUpdates(Bg(), "op"); },
       {{"--user", "update", "-y", "--noninteractive"}}},
      {[&] {
         (void)user->UninstallBatch(Bg(), "op", {"b.B", "a.A"});
       },
       {{"--user", "uninstall", "-y", "--noninteractive", "--", "b.B", "a.A"}}},
      {[&] {
         (void)user->ApplyUpdateBatch(Bg(), "op", {"b.B", "a.A"});
       },
       {{"--user", "update", "-y", "--noninteractive", "--", "b.B", "a.A"}}},
      {[&] { (void)user->AddRepository(Bg(), "flathub", "https://dl.example/repo"); },
       {{"--user", "remote-add", "--if-not-exists", "--", "flathub", "https://dl.example/repo"}}},
      {[&] { (void)user->RemoveRepository(Bg(), "flathub"); },
       {{"--user", "remote-delete", "--force", "--", "flathub"}}},
      {[&] { (void)user->Refresh(Bg()); }, {{"--user", "update", "--appstream"}}},
      {[&] { (void)user->Clean(Bg()); },
       {{"--user", "uninstall", "--unused", "-y", "--noninteractive"}}},
      {[&] { (void)user->Info(Bg()); }, {{"--version"}}},
      {[&] { (void)user->Search(Bg(), " -v --all "); },
       {{"--user", "search", "--columns=application,name,version,description,remotes", "--",
         " -v --all "}}},
      {[&] { (void)user->CheckUpdates(Bg()); },
       {{"--user", "remote-ls", "--updates", "--columns=application,version,origin"}}},
      {[&] { (void)user->ListRepositories(Bg()); },
       {{"--user", "remotes", "--columns=name,title,url"}}},
      {[&] { (void)system->ListInstalled(Bg()); },
       {{"--system", "list", "--app",
         "--columns=application,name,version,branch,arch,size,origin"}}},
      {[&] { (void)user->Reinstall(Bg(), "op", "org.x.App"); },
       {{"--user", "info", "--show-origin", "--", "org.x.App"},
        {"--user", "install", "--reinstall", "-y", "--noninteractive", "--", "org.x.App"}}},
  };
  // Calls are cleared per case, otherwise each comparison would also see the commands of earlier
  // cases.
  for (const auto& c : cases) {
    tool.ClearCalls();
    c.run();
    EXPECT_EQ(tool.Calls(), c.calls);
  }
}

// Every run passes an id or remote name starting with "-". Some of these are the second id in a
// batch, and some are given to GetDetails or ListAddons.
TEST(CommandLineTest, OptionLikeIdsAndRemoteNamesAreRefusedBeforeAnyRun) {
  FakeTool tool;
  tool.Answer("*", "");
  auto a = New("user", nullptr, nullptr, nullptr);
  const std::vector<std::function<platform::Status()>> runs = {
      [&] { return a->Uninstall(Bg(), "op", "--all"); },
      [&] { return a->Install(Bg(), "op", "-y"); },
      [&] { return a->ApplyUpdate(Bg(), "op", "--all"); },
      [&] { return a->Reinstall(Bg(), "op", "--all"); },
      [&] {
        return a->UninstallBatch(Bg(), "op", {"org.x.App", "--all"});
      },
      [&] {
        return a->InstallBatch(Bg(), "op", {"org.x.App", "--all"});
      },
      [&] { return a->ApplyUpdateBatch(Bg(), "op", {"--all"}); },
      [&] { return a->AddRepository(Bg(), "--from", "https://x"); },
      [&] { return a->RemoveRepository(Bg(), "--all"); },
      [&] { return StatusOf(a->GetDetails(Bg(), "--all")); },
      [&] { return StatusOf(a->ListAddons(Bg(), "--all")); },
  };
  for (const auto& run : runs) {
    auto st = run();
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().What(), HasSubstr("begins with \"-\""));
  }
  // Not even the origin listing that Install runs first happened, so the check comes before any
  // lookup.
  EXPECT_TRUE(tool.Calls().empty());
  EXPECT_EQ(a->Uninstall(Bg(), "op", "--all").error().What(),
            "invalid flatpak ref \"--all\": begins with \"-\"");
}

TEST(TrackedRunTest, StreamsTrimmedLinesAndReportsFailures) {
  FakeTool tool;
  // The output has leading spaces, a blank line and trailing whitespace, plus one line on standard
  // error.
  tool.Answer("--user install *", "  Installing app/org.x.App\n\n\tdone  \n", 0, "warning: slow\n");
  tool.Answer("--user uninstall *", "Uninstalling\n", 1, "error: org.x.App not installed\n");
  auto emitter = std::make_shared<testkit::RecordingEmitter>();
  auto a = New("user", emitter, nullptr, nullptr);

  ASSERT_TRUE(a->Install(Bg(), "op1", "org.x.App").has_value());
  std::vector<std::string> statuses;
  for (const auto& s : emitter->SignalsFor("op1")) {
    // A streamed line carries no progress figure, only its text.
    EXPECT_EQ(s.progress, 0);
    statuses.push_back(s.status);
  }
  // Standard error arrives in the same stream; the blank line is sent with an empty text.
  EXPECT_THAT(statuses, ::testing::UnorderedElementsAre("Installing app/org.x.App", "", "done",
                                                        "warning: slow"));

  auto st = a->Uninstall(Bg(), "op2", "org.x.App");
  ASSERT_FALSE(st.has_value());
  // A failed tracked run reports the command and exit status but not the standard error it
  // streamed.
  EXPECT_EQ(st.error().What(), "flatpak uninstall -y --noninteractive -- org.x.App: exit status 1");
  // Two signals: "Uninstalling" from standard output and the error line from standard error.
  EXPECT_EQ(emitter->SignalsFor("op2").size(), 2u);

  // Without an emitter the lines are read and dropped.
  EXPECT_TRUE(
      New("user", nullptr, nullptr, nullptr)->Install(Bg(), "op3", "org.x.App").has_value());
}

TEST(TrackedRunTest, EndOfContextKillsTheTool) {
  FakeTool tool;
  // Only the install hangs; the queries before it answer at once.
  tool.Answer("*install*", "started\n");
  // The install prints a line and then keeps running, so only the end of the context can stop it.
  tool.Hang("*install*");
  auto emitter = std::make_shared<testkit::RecordingEmitter>();
  auto a = New("user", emitter, nullptr, nullptr);
  auto [ctx, cancel] = platform::WithCancel(Bg());
  // The thread waits for the first progress signal, so the cancel lands while the tool is running
  // rather than before it starts.
  std::thread stopper([&, cancel = cancel] {
    emitter->WaitUntil([](const auto& signals) { return !signals.empty(); });
    cancel();
  });
  auto st = a->Install(ctx, "op", "org.x.App");
  stopper.join();
  ASSERT_FALSE(st.has_value());
  // "signal: killed" shows that the process was killed, not left running.
  EXPECT_EQ(st.error().What(), "flatpak install -y --noninteractive -- org.x.App: signal: killed");
}

TEST(TrackedRunTest, MissingToolFailsToStart) {
  FakeTool tool;
  // With the script removed and PATH narrowed to its directory, no flatpak executable can be
  // found.
  std::filesystem::remove(tool.dir() / "bin" / "flatpak");
  setenv("PATH", (tool.dir() / "bin").c_str(), 1);
  auto a = New("user", nullptr, nullptr, nullptr);
  // Operations prefix the failure with "flatpak start", and reads prefix it with their own command
  // name.
  EXPECT_EQ(a->Install(Bg(), "op", "org.x.App").error().What(),
            "flatpak start: exec: \"flatpak\": executable file not found in $PATH");
  EXPECT_EQ(a->Search(Bg(), "x").error().What(),
            "flatpak search: exec: \"flatpak\": executable file not found in $PATH");
  EXPECT_TRUE(a->ListInstalled(Bg()).error().What().starts_with("flatpak list: exec: "));
  // Info reports the backend as unavailable instead of failing.
  EXPECT_FALSE(a->Info(Bg()).Available);
  // A machine without flatpak: the backend is unavailable, and Refresh and Clean say so in
  // the way the facade's fan-outs skip.
  for (const auto& st : {a->Refresh(Bg()), a->Clean(Bg())}) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(platform::Is(st.error(), api::ErrBackendUnavailable())) << st.error().What();
    EXPECT_THAT(st.error().What(), HasSubstr("executable file not found"));
  }
  // GetDetails still succeeds, falling back to a package named by its bare id.
  auto details = a->GetDetails(Bg(), "org.x.App");
  ASSERT_TRUE(details.has_value());
  EXPECT_EQ(details->Name, "org.x.App");
}

TEST(InstallBatchTest, OneRunPerRemoteInOrderOfFirstAppearance) {
  FakeTool tool;
  tool.Catalogue("one", Component("a.A", "A") + Component("c.C", "C"));
  tool.Catalogue("two", Component("b.B", "B"));
  // A run for remote "one" succeeds and a run for "two" fails with exit status 1. The general "*"
  // pattern answers everything else.
  tool.Answer("*-- one *", "");
  tool.Answer("*-- two *", "", 1);
  tool.Answer("*", "");
  auto a = New("user", nullptr, appstream::NewFlatpakIndex("user"), nullptr);

  // a.A and c.C share remote "one" and go in one run, while b.B keeps its arch and branch and goes
  // to "two". d.D is known to no remote, so it falls in the bare group, which comes last here. The
  // failure of the "two" run stops the batch before that group runs.
  ASSERT_FALSE(a->InstallBatch(Bg(), "op", {"a.A", "b.B/x86_64/stable", "c.C", "d.D"}).has_value());
  EXPECT_THAT(
      tool.Calls(),
      ElementsAre(
          Argv{"--user", "list", "--columns=application,origin"},
          Argv{"--user", "install", "-y", "--noninteractive", "--", "one", "a.A", "c.C"},
          Argv{"--user", "install", "-y", "--noninteractive", "--", "two", "b.B/x86_64/stable"}));

  tool.ClearCalls();
  // d.D comes first, so the bare group (d.D, e.E) runs before "one". Group order is the order in
  // which each group first appears.
  ASSERT_TRUE(a->InstallBatch(Bg(), "op", {"d.D", "a.A", "e.E"}).has_value());
  EXPECT_THAT(tool.Calls(),
              ElementsAre(Argv{"--user", "list", "--columns=application,origin"},
                          Argv{"--user", "install", "-y", "--noninteractive", "--", "d.D", "e.E"},
                          Argv{"--user", "install", "-y", "--noninteractive", "--", "one", "a.A"}));
}

// The install source: the remote an installed application came from; else the first remote
// by name that lists it, whatever branch a later remote offers.
TEST(InstallSourceTest, InstalledOriginThenFirstRemoteByName) {
  // Two later branch names show that the choice of remote does not depend on which branch the
  // later remote offers.
  for (const char* later : {"unstable", "testing"}) {
    FakeTool tool;
    auto offer = [](const std::string& id, const std::string& branch) {
      return Component(id, id,
                       "<bundle type=\"flatpak\">app/" + id + "/x86_64/" + branch + "</bundle>");
    };
    tool.Catalogue("flathub", offer("org.x.Editor", "stable") + offer("org.x.Mine", "stable"));
    tool.Catalogue("zz-nightly", offer("org.x.Editor", later) + offer("org.x.Mine", later));
    // org.x.Mine is installed from zz-nightly. The Plugin row is another id and does not change
    // Mine's source.
    tool.Answer("--user list --columns=application,origin",
                "org.x.Mine\tzz-nightly\norg.x.Mine.Plugin\tlocal\n");
    tool.Answer("*", "");
    auto a = New("user", nullptr, appstream::NewFlatpakIndex("user"), nullptr);

    // Editor is not installed, so it goes to flathub, the first remote by name, although
    // zz-nightly lists it too.
    ASSERT_TRUE(a->Install(Bg(), "op", "org.x.Editor").has_value());
    // Even with the later remote's branch named, Mine's installed origin decides the remote.
    ASSERT_TRUE(a->Install(Bg(), "op", "org.x.Mine//" + std::string(later)).has_value());
    ASSERT_TRUE(a->InstallBatch(Bg(), "op", {"org.x.Editor", "org.x.Mine"}).has_value());
    std::vector<Argv> installs;
    // Only install commands are kept, because origin listings come between them.
    for (const auto& call : tool.Calls()) {
      if (call.size() > 1 && call[1] == "install") installs.push_back(call);
    }
    EXPECT_THAT(
        installs,
        ElementsAre(
            Argv{"--user", "install", "-y", "--noninteractive", "--", "flathub", "org.x.Editor"},
            Argv{"--user", "install", "-y", "--noninteractive", "--", "zz-nightly",
                 "org.x.Mine//" + std::string(later)},
            Argv{"--user", "install", "-y", "--noninteractive", "--", "flathub", "org.x.Editor"},
            Argv{"--user", "install", "-y", "--noninteractive", "--", "zz-nightly", "org.x.Mine"}))
        << later;
  }
}

// An id that its remote offers in two branches, none installed: the tool would ask which
// one ("No ref chosen"); ours names the offered branches.
TEST(InstallSourceTest, AnIdOfferedInSeveralBranchesIsAClearError) {
  FakeTool tool;
  tool.Catalogue("one", Component("org.x.App", "App"));
  const std::string similar =
      "Similar refs found for 'org.x.App' in remote 'one' (user):\n\n"
      "   1) app/org.x.App/x86_64/10.0\n   2) app/org.x.App/x86_64/stable\n\n"
      "Which do you want to use (0 to abort)? [0-2]: 0\n"
      "error: No ref chosen to resolve matches for 'org.x.App'\n";
  // The failed install prints the tool's interactive question about similar refs.
  tool.Answer("--user install *", similar, 1);
  // Only another id is installed, so the installed branches give no ambiguity and the offered ones
  // are asked.
  tool.Answer("--user list --app --columns=application,branch", "org.z.Else\tstable\n");
  // The Plugin and org.y.Other rows do not count for org.x.App. The branches appear in listed
  // order, and the hint names the last one.
  tool.Answer("--user remote-ls --columns=application,branch -- one",
              "org.x.App\t10.0\norg.x.App\tstable\norg.x.App.Plugin\t1.0\norg.y.Other\t2\n");
  // org.y.Other is not in the catalogue, so no remote is known and the listing of every remote is
  // used.
  tool.Answer("--user remote-ls --columns=application,branch", "org.y.Other\t1\norg.y.Other\t2\n");
  auto a = New("user", nullptr, appstream::NewFlatpakIndex("user"), nullptr);
  auto st = a->Install(Bg(), "op", "org.x.App");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(),
            "flatpak: \"org.x.App\" is offered in several branches (10.0, stable); name one as "
            "org.x.App//stable");
  // Without a known remote every remote's offer counts.
  EXPECT_EQ(a->Install(Bg(), "op", "org.y.Other").error().What(),
            "flatpak: \"org.y.Other\" is offered in several branches (1, 2); name one as "
            "org.y.Other//2");
  // A ref names its branch: the tool's own failure stands.
  EXPECT_THAT(a->Install(Bg(), "op", "org.x.App//stable").error().What(),
              ::testing::StartsWith("flatpak install -y --noninteractive -- one org.x.App//stable: "
                                    "exit status 1"));
}

TEST(InstallFlatpakrefTest, PrivateTemporaryFileRemovedAfterwards) {
  FakeTool tool;
  const auto tmp = tool.dir() / "tmp";
  std::filesystem::create_directory(tmp);
  // Every command fails, to show the file is removed after a failure as well.
  tool.Answer("*", "", 1);
  auto a = New("user", nullptr, nullptr, nullptr);
  const std::string ref = "[Flatpak Ref]\nName=org.x.App\nUrl=https://dl.example/repo\n";

  auto st = [&] {
    // TMPDIR is set only while the call runs, so the temporary file lands in the test's own
    // directory.
    testkit::ScopedEnv tmpdir("TMPDIR", tmp.string());
    return a->InstallFlatpakref(Bg(), "op", ref);
  }();

  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(tool.Calls(),
              ElementsAre(ElementsAre("--user", "install", "-y", "--noninteractive", "--from", "--",
                                      ::testing::MatchesRegex(".*/tmp/vendaro-.*\\.flatpakref"))));
  // The tool found the file with permission bits 600, readable and writable by the owner only.
  EXPECT_EQ(tool.RefMode(), "600\n");
  EXPECT_EQ(tool.Ref(), ref);
  EXPECT_TRUE(std::filesystem::is_empty(tmp));  // removed after the failed run too
}

// A remote may list any number of applications; only the first rows of a search are held
// and ranked, so one that lists millions cannot have them all kept as results.
TEST(SearchTest, RowsPastTheLimitAreNotRanked) {
  FakeTool tool;
  std::string out;
  // kSearchRowLimit rows in which "app" appears only weakly, in the name "Some app".
  for (std::size_t i = 0; i < kSearchRowLimit; ++i) {
    out += "org.f.App" + std::to_string(i) + "\tSome app\t1\tan app\tr\n";
  }
  out += "org.late.App\tApp\t1\tApp\tr\n";  // the best match, one row too late
  tool.Answer("--user search *", out);
  auto hits = New("user", nullptr, nullptr, nullptr)->Search(Bg(), "app");
  ASSERT_TRUE(hits.has_value());
  // Ranking cuts the held rows to kSearchHitsPerBackend results.
  EXPECT_EQ(hits->size(), service::kSearchHitsPerBackend);
  for (const auto& h : *hits) EXPECT_NE(h.ID, "org.late.App");
}

TEST(SearchTest, RowsFromTheToolEnrichedFromTheCatalogue) {
  FakeTool tool;
  // Because org.x.New replaces org.x.Old (written with a .desktop suffix), the tool's row for
  // org.x.Old is dropped.
  tool.Catalogue("flathub",
                 Component("org.x.New", "Catalogue Name",
                           "<summary>From catalogue</summary><project_license>MIT</project_license>"
                           "<url type=\"homepage\">https://x.example</url>"
                           "<replaces><id>org.x.Old.desktop</id></replaces>") +
                     Addon("org.x.New.Plugin.A", "A", "org.x.New", "1", "1.0"));
  // Padded fields are trimmed. "lonely" has one column and is skipped, while org.y.Short has two
  // and is kept.
  tool.Answer("--user search *",
              "org.x.New\tNew\t 2.0 \t A new app \t flathub \n"
              "org.x.Old\tOld\t1.0\tThe old one\tflathub\n"
              "lonely\n"
              "org.y.Short\tShort\n");
  auto a = New("user", nullptr, appstream::NewFlatpakIndex("user"), nullptr);

  // A query of only spaces gives no results and runs no command.
  EXPECT_TRUE(a->Search(Bg(), "   ").value().empty());
  EXPECT_TRUE(tool.Calls().empty());

  auto hits = a->Search(Bg(), "app");
  ASSERT_TRUE(hits.has_value());
  ASSERT_EQ(hits->size(), 2u);
  const auto& n = (*hits)[0];
  EXPECT_EQ(n.ID, "org.x.New");
  EXPECT_EQ(n.AppID, "org.x.New");
  // The catalogue fills only what the tool left out, such as license, homepage and add-on count.
  EXPECT_EQ(n.Name, "New");  // the tool's name stays
  EXPECT_EQ(n.Version, "2.0");
  EXPECT_EQ(n.Summary, "A new app");
  EXPECT_EQ(n.Source, "flathub");
  EXPECT_EQ(n.Backend, "flatpak");
  EXPECT_EQ(n.License, "MIT");
  EXPECT_EQ(n.Homepage, "https://x.example");
  // One add-on in the catalogue extends org.x.New.
  EXPECT_EQ(n.AddonCount, 1);
  EXPECT_FALSE(n.Installed);
  const auto& s = (*hits)[1];
  EXPECT_EQ(s.ID, "org.y.Short");
  // Columns the row lacks stay empty.
  EXPECT_EQ(s.Version, "");
  EXPECT_EQ(s.Source, "");

  // A failing search is an error carrying the tool's text, not an empty answer.
  FakeTool failing;
  // The failing search's standard error is appended after the exit status.
  failing.Answer("*", "", 1, "error: Unable to load summary from remote flathub\n");
  auto hits2 = New("user", nullptr, nullptr, nullptr)->Search(Bg(), "app");
  ASSERT_FALSE(hits2.has_value());
  EXPECT_EQ(hits2.error().What(),
            "flatpak search: exit status 1: error: Unable to load summary from remote flathub");
}

TEST(DetailsTest, InfoKeysThenCatalogueThenDisk) {
  FakeTool tool;
  tool.Catalogue("flathub", Component("org.x.App", "Catalogue",
                                      "<summary>Cat summary</summary>"
                                      "<description><p>Cat text</p></description>") +
                                Addon("org.x.App.Plugin.A", "A", "org.x.App", "1.0", "1.0"));
  // Exported icons at 64 and 128 pixels, for the largest-icon choice.
  tool.Put("exports/share/icons/hicolor/64x64/apps/org.x.App.png", "png");
  tool.Put("exports/share/icons/hicolor/128x128/apps/org.x.App.png", "png");
  // The installed metadata declares the extension point org.x.App.Plugin, which accepts version
  // 1.0.
  tool.Put("app/org.x.App/x86_64/stable/active/metadata",
           "[Application]\nname=org.x.App\n\n[Extension org.x.App.Plugin]\nversions=1.0\n");
  // current points at x86_64/stable, so the disk metadata is found through
  // app/<id>/current/active.
  std::filesystem::create_directory_symlink("x86_64/stable", tool.Base() / "app/org.x.App/current");
  // The installed size separates number and unit with a non-breaking space. The title line "App -
  // does things" is not used for the name.
  tool.Answer(
      "--user info -- org.x.App",
      "\nApp - does things\n\n          ID: org.x.App\n     Version: 3.1\n     License: GPL-3.0\n"
      "   Installed: 8.3\u00a0MB\n     version: 3.2\n");
  tool.Answer("--user info -- org.x.Gone", "", 1);
  auto a = New("user", nullptr, appstream::NewFlatpakIndex("user"), nullptr);

  auto d = a->GetDetails(Bg(), "org.x.App");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->ID, "org.x.App");
  EXPECT_EQ(d->Version, "3.2");  // a repeated key: the last line wins
  EXPECT_EQ(d->License, "GPL-3.0");
  // 8.3 MB is read as 8.3 × 1048576 = 8703180.8, truncated to 8703180.
  EXPECT_EQ(d->InstalledSize, 8703180);
  // The catalogue's name takes the place of the tool's title.
  EXPECT_EQ(d->Name, "Catalogue");
  EXPECT_EQ(d->Summary, "Cat summary");
  EXPECT_EQ(d->Description, "Cat text");
  const std::string icons = "file://" + (tool.Base() / "exports/share/icons/hicolor").string();
  // Of the 64 and 128 pixel icons, the largest becomes IconURL, and both appear in IconURLs.
  EXPECT_EQ(d->IconURL, icons + "/128x128/apps/org.x.App.png");
  EXPECT_EQ(d->IconURLs.size(), 2u);
  EXPECT_EQ(d->AddonCount, 1);
  EXPECT_EQ(d->CompatibleAddonCount, 1);

  // An add-on whose only branch the extension point does not accept is not counted.
  tool.Catalogue("flathub", Component("org.x.App", "Catalogue") +
                                Addon("org.x.App.Plugin.A", "A", "org.x.App", "1.0", "1.0") +
                                Addon("org.x.App.Plugin.B", "B", "org.x.App", "9.0", "9.0"));
  // A new index and adapter read the rewritten catalogue, while a still holds the earlier one.
  auto index = appstream::NewFlatpakIndex("user");
  auto d2 = New("user", nullptr, index, nullptr)->GetDetails(Bg(), "org.x.App");
  ASSERT_TRUE(d2.has_value());
  EXPECT_EQ(d2->AddonCount, 2);
  // B's only branch, 9.0, is not among the accepted versions=1.0, so it counts in AddonCount but
  // not as compatible.
  EXPECT_EQ(d2->CompatibleAddonCount, 1);

  // Not installed, not in the catalogue: only the id.
  auto gone = a->GetDetails(Bg(), "org.x.Gone");
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->ID, "org.x.Gone");
  EXPECT_EQ(gone->AppID, "org.x.Gone");
  EXPECT_EQ(gone->Name, "org.x.Gone");
  EXPECT_EQ(gone->Backend, "flatpak");
  EXPECT_TRUE(gone->Summary.empty());
  EXPECT_FALSE(gone->AppStream.has_value());
}

TEST(ListInstalledTest, SizesAndDesktopIdsByLongestPrefix) {
  FakeTool tool;
  // a.b.c has a blank version and "?" as its size, x.y has only two columns, and "single" has one,
  // so it is skipped.
  tool.Answer("--user list --app *",
              "a.b\tAB\t1.0\tstable\tx86_64\t8.3 MB\tflathub\n"
              "a.b.c\tABC\t \tstable\tx86_64\t?\tflathub\n"
              "x.y\tXY\n"
              "single\n");
  // a.bc.desktop begins with "a.b" but not with "a.b.", so nobody owns it. a.b.c.extra.desktop
  // goes to a.b.c, the longest prefix.
  for (const char* name : {"a.b.desktop", "a.b.c.desktop", "a.bc.desktop", "a.b.c.extra.desktop"}) {
    tool.Put(std::string("exports/share/applications/") + name, "[Desktop Entry]\n");
  }
  auto a = New("user", nullptr, nullptr, nullptr);
  auto list = a->ListInstalled(Bg());
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 3u);
  const auto& ab = (*list)[0];
  EXPECT_EQ(ab.ID, "a.b");
  EXPECT_EQ(ab.Name, "AB");
  // Size and InstalledSize both come from the size column: 8.3 × 1048576 truncated.
  EXPECT_EQ(ab.Size, 8703180);
  EXPECT_EQ(ab.InstalledSize, 8703180);
  EXPECT_EQ(ab.Scope, "user");
  // The listing has no install time, so InstalledAt stays zero.
  EXPECT_TRUE(ab.InstalledAt.IsZero());
  EXPECT_THAT(ab.DesktopIDs, ElementsAre("a.b.desktop"));
  EXPECT_THAT((*list)[1].DesktopIDs, ElementsAre("a.b.c.desktop", "a.b.c.extra.desktop"));
  // A size of "?" is read as 0.
  EXPECT_EQ((*list)[1].Size, 0);
  EXPECT_TRUE((*list)[2].DesktopIDs.empty());

  FakeTool failing;
  failing.Answer("*", "", 1);
  EXPECT_EQ(New("user", nullptr, nullptr, nullptr)->ListInstalled(Bg()).error().What(),
            "flatpak list: exit status 1");

  // A row beyond the line limit fails the listing instead of cutting it short.
  FakeTool overlong;
  // The 70000-byte line is over the 65536-byte limit, so the whole listing fails even though a row
  // before it was fine.
  overlong.Answer("--user list --app *", "a.b\tAB\n" + std::string(70000, 'x') + "\nc.d\tCD\n");
  EXPECT_EQ(New("user", nullptr, nullptr, nullptr)->ListInstalled(Bg()).error().What(),
            "flatpak list: an output line is longer than 65536 bytes");
}

// An application installed in two branches is listed twice; its entries go to the first row.
// "ab.desktop" begins with the app id "a" but not with "a.", so nobody owns it.
TEST(ListInstalledTest, DesktopIdsGoToTheFirstOfEqualAppIds) {
  FakeTool tool;
  // a.b appears in two branches, and "a" is a shorter id that is the prefix of both.
  tool.Answer("--user list --app *",
              "a.b\tAB\t1.0\tstable\n"
              "a.b\tAB\t2.0\tbeta\n"
              "a\tA\n");
  for (const char* name : {"a.b.desktop", "a.b.x.desktop", "ab.desktop", "a.desktop"}) {
    tool.Put(std::string("exports/share/applications/") + name, "[Desktop Entry]\n");
  }
  auto list = New("user", nullptr, nullptr, nullptr)->ListInstalled(Bg());
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 3u);
  EXPECT_THAT((*list)[0].DesktopIDs, ElementsAre("a.b.desktop", "a.b.x.desktop"));
  EXPECT_TRUE((*list)[1].DesktopIDs.empty());
  // a.desktop goes to "a", while ab.desktop has no dot after "a" and stays unowned.
  EXPECT_THAT((*list)[2].DesktopIDs, ElementsAre("a.desktop"));
}

// Enough applications that the owners' table grows many times over; each id nested in the
// one before it keeps only the entries it is the longest prefix of.
TEST(ListInstalledTest, ManyNestedIdsKeepTheirOwnEntries) {
  FakeTool tool;
  std::string rows;
  // "p.1" is a prefix of "p.10" as text, so only the dot after an id keeps p.1 from claiming
  // p.10's entries.
  for (int i = 0; i < 400; ++i) {
    const std::string id = "p." + std::to_string(i);
    rows += id + "\tP\n" + id + ".sub\tSub\n";
    for (const std::string& name : {id + ".desktop", id + ".sub.desktop", id + ".sub.x.desktop"}) {
      tool.Put("exports/share/applications/" + name, "[Desktop Entry]\n");
    }
  }
  tool.Answer("--user list --app *", rows);
  auto list = New("user", nullptr, nullptr, nullptr)->ListInstalled(Bg());
  ASSERT_TRUE(list.has_value());
  // 400 × 2 rows.
  ASSERT_EQ(list->size(), 800u);
  for (int i = 0; i < 400; ++i) {
    const std::string id = "p." + std::to_string(i);
    SCOPED_TRACE(id);
    EXPECT_THAT((*list)[2 * i].DesktopIDs, ElementsAre(id + ".desktop"));
    EXPECT_THAT((*list)[2 * i + 1].DesktopIDs,
                ElementsAre(id + ".sub.desktop", id + ".sub.x.desktop"));
  }
}

// The ids alone, for the installed marks of a search, are those of the described listing,
// and fail where it fails.
TEST(ListInstalledTest, IdsAloneAreTheListedIds) {
  // The "rows" case has blank and whitespace-only lines, a duplicate id, a one-column row and an
  // id with padding.
  const struct {
    const char* name;
    std::string rows;
    int exit_status;
  } cases[] = {
      {"rows", "a.b\tAB\t1.0\tstable\n\n  \na.b\tAB\t2.0\tbeta\nsingle\n c.d \tCD\n", 0},
      {"nothing installed", "", 0},
      {"failing tool", "a.b\tAB\n", 1},
      {"overlong row", "a.b\tAB\n" + std::string(70000, 'x') + "\nc.d\tCD\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTool tool;
    tool.Answer("--user list --app *", c.rows, c.exit_status);
    auto a = New("user", nullptr, nullptr, nullptr);
    auto listed = a->ListInstalled(Bg());
    auto ids = a->ListInstalledIDs(Bg());
    // Both calls succeed or both fail, and a failure carries the same message.
    ASSERT_EQ(ids.has_value(), listed.has_value());
    if (!listed) {
      EXPECT_EQ(ids.error().What(), listed.error().What());
      continue;
    }
    std::vector<std::string> want;
    // Each listed package stands for its AppID, or for its ID when AppID is empty.
    for (const auto& p : *listed) want.push_back(p.AppID.empty() ? p.ID : p.AppID);
    EXPECT_EQ(*ids, want);
  }
}

TEST(ReadCommandsTest, UpdatesRepositoriesAndInfo) {
  FakeTool tool;
  // One row has a padded version and one has only an id.
  tool.Answer("--system remote-ls *", "org.x.App\t 2.0 \tflathub\norg.y.NoVersion\n");
  // The title is padded, and "bare" has neither a title nor a URL.
  tool.Answer("--system remotes *", "flathub\t Flathub \thttps://dl.flathub.org/repo/\nbare\n");
  tool.Answer("--version", "Flatpak 1.14.4\n");
  auto a = New("system", nullptr, nullptr, nullptr);

  auto updates = a->CheckUpdates(Bg());
  ASSERT_TRUE(updates.has_value());
  ASSERT_EQ(updates->size(), 2u);
  EXPECT_EQ((*updates)[0].PackageID, "org.x.App");
  // Updates carry the id as their name.
  EXPECT_EQ((*updates)[0].Name, "org.x.App");
  EXPECT_EQ((*updates)[0].NewVersion, "2.0");
  EXPECT_EQ((*updates)[0].Scope, "system");
  EXPECT_EQ((*updates)[1].NewVersion, "");

  auto repos = a->ListRepositories(Bg());
  ASSERT_TRUE(repos.has_value());
  ASSERT_EQ(repos->size(), 2u);
  EXPECT_EQ((*repos)[0].ID, "flathub");
  EXPECT_EQ((*repos)[0].Name, "Flathub");
  EXPECT_EQ((*repos)[0].URL, "https://dl.flathub.org/repo/");
  // Every listed remote is reported as enabled.
  EXPECT_TRUE((*repos)[0].Enabled);
  EXPECT_EQ((*repos)[1].Name, "");

  const auto info = a->Info(Bg());
  EXPECT_TRUE(info.Available);
  // The version is the text after the tool's name in "Flatpak 1.14.4".
  EXPECT_EQ(info.Version, "1.14.4");
  EXPECT_EQ(info.Backend, "flatpak");
  EXPECT_EQ(info.Scope, "system");

  FakeTool failing;
  failing.Answer("*", "", 1);
  auto b = New("system", nullptr, nullptr, nullptr);
  // Every remote failing is an error, not "no updates".
  EXPECT_EQ(b->CheckUpdates(Bg()).error().What(), "flatpak remote-ls --updates: exit status 1");
  EXPECT_EQ(b->ListRepositories(Bg()).error().What(), "flatpak remotes: exit status 1");
  EXPECT_EQ(b->Refresh(Bg()).error().What(), "flatpak update --appstream: exit status 1");
  EXPECT_EQ(b->Clean(Bg()).error().What(), "flatpak uninstall --unused: exit status 1");
  // Unlike the reads above, the repository failure has no command prefix.
  EXPECT_EQ(b->AddRepository(Bg(), "r", "https://x").error().What(), "exit status 1");
}

TEST(ReadCommandsTest, FailuresCarryTheToolsMessage) {
  FakeTool tool;
  tool.Answer("--user remote-add *", "", 1, "error: Can't load uri x: unsupported scheme\n");
  tool.Answer("--user remote-delete *", "", 1, "error: Remote \"gone\" not found\n");
  tool.Answer("--user remotes *", "flathub\t-\thttps://dl.flathub.org/repo/\n");
  auto a = New("user", nullptr, nullptr, nullptr);
  // The tool's standard error follows the exit status.
  EXPECT_EQ(a->AddRepository(Bg(), "r", "x").error().What(),
            "exit status 1: error: Can't load uri x: unsupported scheme");
  EXPECT_EQ(a->RemoveRepository(Bg(), "gone").error().What(),
            "exit status 1: error: Remote \"gone\" not found");
  // "-" is how the tool prints a remote without a title.
  EXPECT_EQ(a->ListRepositories(Bg()).value().at(0).Name, "");
}

// Output that is parsed is read in one locale, whatever the daemon's.
TEST(ReadCommandsTest, ParsedOutputInTheCLocale) {
  FakeTool tool;
  tool.Answer("--user list *", "org.x.App\tApp\t1.0\tstable\tx86_64\t6.1 kB\tflathub\n");
  // The caller's locale variables are saved so they can be restored afterwards.
  const char* old_all = getenv("LC_ALL");
  const char* old_language = getenv("LANGUAGE");
  const std::optional<std::string> saved_all =
      old_all ? std::optional<std::string>(old_all) : std::nullopt;
  const std::optional<std::string> saved_language =
      old_language ? std::optional<std::string>(old_language) : std::nullopt;
  // Set a German locale that the tool would otherwise inherit.
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  setenv("LANGUAGE", "de", 1);
  auto installed = New("user", nullptr, nullptr, nullptr)->ListInstalled(Bg());
  // The environment is restored before any ASSERT, so a failed check cannot leave it changed for
  // later tests.
  for (const auto& [name, value] : {std::pair{"LC_ALL", saved_all}, {"LANGUAGE", saved_language}}) {
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  ASSERT_TRUE(installed.has_value()) << installed.error().What();
  // 6.1 kB is read as 6.1 × 1024 = 6246.4, truncated to 6246.
  EXPECT_EQ(installed->at(0).InstalledSize, 6246);
  // The tool saw LC_ALL as C.UTF-8 and LANGUAGE removed.
  EXPECT_EQ(tool.Locales(), "LC_ALL=C.UTF-8 LANGUAGE=<unset>\n");
}

// A remote that cannot be read fails "remote-ls --updates" for all of them; the others are
// asked one by one and the broken one is logged and skipped.
TEST(UpdatesTest, BrokenRemoteIsSkipped) {
  FakeTool tool;
  // The query over every remote fails because one remote cannot be read.
  tool.Answer("--user remote-ls --updates --columns=application,version,origin", "", 1,
              "error: Unable to load summary from remote broken\n");
  // The remote names, which are then asked one by one.
  tool.Answer("--user remotes --columns=name", "broken\nflathub\n");
  tool.Answer("--user remote-ls --updates --columns=application,version,origin -- flathub",
              "org.x.App\t2.0\tflathub\n");
  tool.Answer("--user remote-ls --updates --columns=application,version,origin -- broken", "", 1,
              "error: Unable to load summary from remote broken\n");
  platform::CapturingLogger log;
  auto a = New("user", nullptr, nullptr, nullptr, log.logger());
  auto updates = a->CheckUpdates(Bg());
  ASSERT_TRUE(updates.has_value()) << updates.error().What();
  ASSERT_EQ(updates->size(), 1u);
  EXPECT_EQ(updates->at(0).PackageID, "org.x.App");
  EXPECT_EQ(updates->at(0).NewVersion, "2.0");
  // Find gives an empty string when no log line holds all these parts.
  EXPECT_NE(log.Find({"level=WARN", "backend=flatpak", "remote=broken",
                      "Unable to load summary from remote broken"}),
            "");
}

// An id installed in two branches: the tool would ask which one; ours names them.
TEST(BranchesTest, AnIdInSeveralBranchesIsAClearError) {
  FakeTool tool;
  // The two branches appear in listed order: 9.0, then 10.0.
  tool.Answer("--user list --app --columns=application,branch",
              "org.x.App\t9.0\norg.x.App\t10.0\norg.y.Other\tstable\n");
  const std::string similar =
      "Similar refs found for 'org.x.App' in remote 'one':\n\n   1) app/org.x.App/x86_64/9.0\n"
      "   2) app/org.x.App/x86_64/10.0\n\nerror: No ref chosen to resolve matches for "
      "'org.x.App'\n";
  tool.Answer("--user uninstall *", similar, 1);
  tool.Answer("--user install *", similar, 1);
  // info fails with the question on standard error instead of standard output.
  tool.Answer("--user info *", "", 1, similar);
  auto a = New("user", nullptr, nullptr, nullptr);
  const std::string want =
      "flatpak: \"org.x.App\" is installed in several branches (9.0, 10.0); name one as "
      "org.x.App//10.0";
  EXPECT_EQ(a->Uninstall(Bg(), "op", "org.x.App").error().What(), want);
  EXPECT_EQ(a->Install(Bg(), "op", "org.x.App").error().What(), want);
  // Uninstall, Install and GetDetails all turn the question into the same error, whose hint names
  // the last branch listed.
  EXPECT_EQ(a->GetDetails(Bg(), "org.x.App").error().What(), want);
  // One branch only: the tool's failure as it was.
  EXPECT_THAT(a->Uninstall(Bg(), "op", "org.y.Other").error().What(), HasSubstr("exit status 1"));
}

TEST(RefreshTest, ReloadsTheIndexOnlyAfterSuccess) {
  FakeTool tool;
  tool.Catalogue("one", Component("org.x.A", "A"));
  auto ix = appstream::NewFlatpakIndex("user");
  auto a = New("user", nullptr, ix, nullptr);
  // The index already holds org.x.A before any Refresh.
  ASSERT_TRUE(ix->Lookup("org.x.A").has_value());
  tool.Catalogue("one", Component("org.x.B", "B"));

  tool.Answer("--user update --appstream", "", 1);
  ASSERT_FALSE(a->Refresh(Bg()).has_value());
  // After the failed refresh the old content stays, although the catalogue on disk now holds only
  // org.x.B.
  EXPECT_TRUE(ix->Lookup("org.x.A").has_value());

  // From here the newer tool answers the adapter created earlier, and every command succeeds.
  FakeTool ok;
  ok.Catalogue("one", Component("org.x.B", "B"));
  ok.Answer("*", "");
  ASSERT_TRUE(a->Refresh(Bg()).has_value());
  EXPECT_FALSE(ix->Lookup("org.x.A").has_value());
  EXPECT_TRUE(ix->Lookup("org.x.B").has_value());
}

TEST(CategoriesTest, FromTheIndex) {
  FakeTool tool;
  tool.Catalogue(
      "one", Component("org.x.A", "A", "<categories><category>AudioVideo</category></categories>") +
                 Component("org.x.B", "",
                           "<categories><category>AudioVideo</category>"
                           "<category>Game</category></categories>"));
  auto a = New("user", nullptr, appstream::NewFlatpakIndex("user"), nullptr);
  auto cats = a->ListCategories(Bg());
  ASSERT_TRUE(cats.has_value());
  std::map<std::string, std::vector<std::string>> got;
  for (auto& c : *cats) {
    // Count equals the number of apps listed for the category.
    EXPECT_EQ(c.Count, static_cast<int64_t>(c.Apps.size()));
    // Apps are sorted because their order is not fixed. Each one is "flatpak|<id>".
    std::sort(c.Apps.begin(), c.Apps.end());
    got[c.Name] = c.Apps;
  }
  EXPECT_EQ(got, (std::map<std::string, std::vector<std::string>>{
                     {"AudioVideo", {"flatpak|org.x.A", "flatpak|org.x.B"}},
                     {"Game", {"flatpak|org.x.B"}}}));

  // "audiovideo" finds AudioVideo, so the category is matched without regard to case.
  auto hits = a->SearchByCategory(Bg(), "audiovideo");
  ASSERT_TRUE(hits.has_value());
  ASSERT_EQ(hits->size(), 2u);
  for (const auto& h : *hits) {
    EXPECT_EQ(h.Source, "one");
    EXPECT_EQ(h.Name, h.ID == "org.x.A" ? "A" : "org.x.B");  // no name: the id
  }
  // A blank category gives no results.
  EXPECT_TRUE(a->SearchByCategory(Bg(), "  ").value().empty());
  // Without an index the category list is empty, not an error.
  EXPECT_TRUE(New("user", nullptr, nullptr, nullptr)->ListCategories(Bg()).value().empty());
}

TEST(AddonsTest, BranchChoiceAndInstalledMarks) {
  FakeTool tool;
  // Foo is offered in branches 1.0, 2.0 and 23.08, Bar in 9.0 and 10.0, and Baz in 5.0.
  // org.x.Other extends the app but matches no point's prefix.
  tool.Catalogue("one", Component("org.x.App", "App") +
                            Addon("org.x.App.Plugin.Foo", "Foo", "org.x.App", "1.0", "1.0.1") +
                            Addon("org.x.App.Plugin.Foo", "Foo", "org.x.App", "2.0", "2.0.1") +
                            Addon("org.x.App.Plugin.Foo", "Foo", "org.x.App", "23.08", "23.08.1") +
                            Addon("org.x.App.Plugin.Bar", "Bar", "org.x.App", "9.0", "9") +
                            Addon("org.x.App.Plugin.Bar", "Bar", "org.x.App", "10.0", "10") +
                            Addon("org.x.App.Plugin.Baz", "Baz", "org.x.App", "5.0", "5") +
                            Addon("org.x.App.Codecs", "Codecs", "org.x.App", "stable", "1") +
                            Addon("org.x.Other", "Other", "org.x.App", "1.0", "1"));
  // The Plugin point accepts 1.0, 23.08, 9.0 and 10.0. The Codecs point names no versions, so the
  // application's branch applies.
  tool.Answer("--user info --show-metadata -- org.x.App",
              "[Application]\n[Extension org.x.App.Plugin]\nversions=1.0;23.08;9.0;10.0\n"
              "[Extension org.x.App.Codecs]\ndirectory=codecs\n");
  // The application's branch, stable, comes from info.
  tool.Answer("--user info -- org.x.App", "  Branch: stable\n");
  // Codecs is installed at stable, and Foo only at 1.0.
  tool.Answer("--user list --columns=application,branch",
              "org.x.App\tstable\norg.x.App.Codecs\tstable\norg.x.App.Plugin.Foo\t1.0\n");
  auto a = New("user", nullptr, appstream::NewFlatpakIndex("user"), nullptr);

  auto addons = a->ListAddons(Bg(), "org.x.App");
  ASSERT_TRUE(addons.has_value());
  // Baz's 5.0 is not accepted and org.x.Other has no point. That leaves Bar, Codecs and Foo,
  // sorted by name.
  ASSERT_EQ(addons->size(), 3u);
  // Branches compare as versions, and the version shown is the offered branch's.
  EXPECT_EQ((*addons)[0].ID, "org.x.App.Plugin.Bar/x86_64/10.0");
  EXPECT_EQ((*addons)[0].Version, "10");
  EXPECT_EQ((*addons)[1].Name, "Codecs");
  EXPECT_EQ((*addons)[1].ID, "org.x.App.Codecs/x86_64/stable");
  EXPECT_TRUE((*addons)[1].Installed);
  EXPECT_EQ((*addons)[2].Name, "Foo");
  EXPECT_EQ((*addons)[2].ID, "org.x.App.Plugin.Foo/x86_64/23.08");
  EXPECT_EQ((*addons)[2].Version, "23.08.1");
  EXPECT_FALSE((*addons)[2].Installed);  // only branch 1.0 is installed
  EXPECT_EQ((*addons)[2].Summary, "Adds Foo");
}

TEST(AddonsTest, NotInstalledApplicationUsesTheRemoteMetadataWithoutBranch) {
  FakeTool tool;
  tool.Catalogue("one", Component("org.x.App", "App") +
                            Addon("org.x.App.Plugin.Foo", "Foo", "org.x.App", "1.0", "1") +
                            Addon("org.x.App.Codecs", "Codecs", "org.x.App", "stable", "1"));
  // info fails, so the application counts as not installed.
  tool.Answer("--user info *", "", 1);
  // The metadata comes from the catalogue's remote "one". Codecs names no version, and no
  // application branch is known.
  tool.Answer(
      "--user remote-info --show-metadata -- one org.x.App",
      "[Application]\n[Extension org.x.App.Plugin]\nversion=1.0\n[Extension org.x.App.Codecs]\n");
  tool.Answer("--user list *", "");
  auto a = New("user", nullptr, appstream::NewFlatpakIndex("user"), nullptr);
  auto addons = a->ListAddons(Bg(), "org.x.App");
  ASSERT_TRUE(addons.has_value());
  // Only Foo, at its one accepted branch 1.0, is listed. Codecs is not.
  ASSERT_EQ(addons->size(), 1u);
  EXPECT_EQ((*addons)[0].ID, "org.x.App.Plugin.Foo/x86_64/1.0");
  // Without an index there are no add-ons, and no error.
  EXPECT_TRUE(
      New("user", nullptr, nullptr, nullptr)->ListAddons(Bg(), "org.x.App").value().empty());
}

TEST(DiskIconsTest, ExportedIconsFirstThenTheApplicationsOwn) {
  FakeTool tool;
  auto a = New("user", nullptr, nullptr, nullptr);
  // The icon lies only among the application's own files under current/active/files.
  tool.Put("app/org.x.Own/current/active/files/share/icons/hicolor/48x48/apps/org.x.Own.png", "p");

  api::Package own;
  own.AppID = "org.x.Own";
  own.IconURL = "https://remote.example/icon.png";
  // The remote icon URL is replaced by the icon on disk.
  a->fillDiskIcons(own);
  EXPECT_EQ(own.IconURL,
            "file://" + (tool.Base() / "app/org.x.Own/current/active/files/share/icons/"
                                       "hicolor/48x48/apps/org.x.Own.png")
                            .string());
  EXPECT_EQ(own.IconURLs.size(), 1u);

  api::Package local;
  local.AppID = "org.x.Own";
  local.IconURL = "file:///cached/icon.png";
  a->fillDiskIcons(local);
  EXPECT_EQ(local.IconURL, "file:///cached/icon.png");

  // Exported icons win; the application's own files are then not searched.
  tool.Put("exports/share/icons/hicolor/32x32/apps/org.x.Own.png", "p");
  api::Package exported;
  exported.AppID = "org.x.Own";
  a->fillDiskIcons(exported);
  EXPECT_EQ(exported.IconURL, "file://" + (tool.Base() / "exports/share/icons/hicolor/32x32/apps/"
                                                         "org.x.Own.png")
                                              .string());
  // Only the 32 pixel exported icon is found. The 48 pixel icon in the application's own files is
  // not added.
  EXPECT_EQ(exported.IconURLs.size(), 1u);

  api::Package unsafe;
  unsafe.AppID = "..";
  a->fillDiskIcons(unsafe);
  // The id ".." finds no icon.
  EXPECT_TRUE(unsafe.IconURL.empty());

  // The installation read once for a whole list gives the same icons as a read per package.
  tool.Put("app/org.x.Other/current/active/files/share/icons/hicolor/64x64/apps/org.x.Other.png",
           "p");
  tool.Put("exports/share/icons/hicolor/128x128/apps/org.x.Own.png", "p");
  // The installation is read after all icons are in place, so it and the per-package reads see the
  // same files.
  const installedIcons once(tool.Base().string());
  for (const char* id : {"org.x.Own", "org.x.Other", "org.x.None", ".."}) {
    api::Package each, listed;
    each.AppID = listed.AppID = id;
    a->fillDiskIcons(each);
    a->fillDiskIcons(listed, &once);
    EXPECT_EQ(listed.IconURL, each.IconURL) << id;
    EXPECT_EQ(listed.IconURLs, each.IconURLs) << id;
    // Only org.x.None and ".." end up with no icon.
    EXPECT_EQ(each.IconURL.empty(), std::string_view(id) == "org.x.None" || id[0] == '.') << id;
  }
}

TEST(DownloadsTest, OnlyDetailsOfFlathubApplicationsAskForCounts) {
  // Every request gets a count of 42.
  auto server = platform::http::httptest::Server::Start([](const auto&, std::stop_token) {
    return platform::http::httptest::Reply{200, {}, "{\"installs_last_month\": 42}"};
  });
  ASSERT_TRUE(server.has_value());
  flathub::StatsOptions options;
  options.base_url = (*server)->URL();
  auto stats = flathub::NewStats(options);

  FakeTool tool;
  tool.Catalogue("flathub", Component("org.x.Hub", "Hub",
                                      "<categories><category>Game</category></categories>"));
  tool.Catalogue("other", Component("org.x.Else", "Else",
                                    "<categories><category>Game</category></categories>"));
  // info fails, so both applications are described from the catalogue alone.
  tool.Answer("--user info *", "", 1);
  tool.Answer("--user search *", "org.x.Hub\tHub\n");
  auto a = New("user", nullptr, appstream::NewFlatpakIndex("user"), stats);

  EXPECT_EQ(a->GetDetails(Bg(), "org.x.Hub").value().RecentDownloads, 42);
  // org.x.Else comes from the "other" remote, so no count is asked for it.
  EXPECT_EQ(a->GetDetails(Bg(), "org.x.Else").value().RecentDownloads, 0);
  // The only request was for the Flathub application.
  ASSERT_EQ((*server)->RequestCount(), 1u);
  EXPECT_EQ((*server)->Requests()[0].target, "/api/v2/stats/org.x.Hub");

  EXPECT_EQ(a->Search(Bg(), "hub").value()[0].RecentDownloads, 0);
  EXPECT_EQ(a->SearchByCategory(Bg(), "Game").value().size(), 2u);
  // Neither search asked the service, and search results carry a count of 0.
  EXPECT_EQ((*server)->RequestCount(), 1u);
}

}  // namespace
}  // namespace vendaro::flatpak
