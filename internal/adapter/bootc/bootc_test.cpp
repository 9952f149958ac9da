/*
 * Tests the bootc adapter against the test kit's fake program, installed first on PATH as bootc.
 * Each run is scripted by its exact argument list and recorded. Failure cases compare whole error
 * texts. Progress is read back from a recording emitter. The deadline cases drive the adapter
 * through the OS service instead of calling it directly.
 */
#include "internal/adapter/bootc/bootc.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/service/os.hpp"
#include "internal/testkit/fake_tool.hpp"
#include "internal/testkit/gate.hpp"
#include "internal/testkit/hostile_json.hpp"
#include "internal/testkit/recording_emitter.hpp"
#include "internal/testkit/scratch.hpp"
#include "pkg/vendaroapi/errors.hpp"

namespace vendaro::bootc {
namespace {

namespace fs = std::filesystem;
using platform::Context;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testkit::Argv;
using testkit::Signal;

constexpr auto& Bg = testkit::Background;

// The test kit's fake tool first on PATH as bootc, answering runs of exactly the arguments
// given; other runs succeed without output.
class FakeBootc {
 public:
  // Otherwise("") lets unscripted runs, such as an upgrade in a rollback case, succeed silently.
  FakeBootc() {
    tool_.Install("bootc");
    tool_.Otherwise("");
  }

  // The run whose arguments are args prints out and err and exits with rc.
  void Answer(const std::string& args, const std::string& out, int rc = 0,
              const std::string& err = "") {
    tool_.Answer(args, out, rc, err);
  }
  // The run of args prints its answer, then waits until it is killed.
  void Hang(const std::string& args) { tool_.Hang(args); }
  // The run of args leaves a child behind that keeps its output open.
  void Linger(const std::string& args) { tool_.Linger(args); }
  void Status(const std::string& doc) { Answer("status --format=json", doc); }

  // The arguments of every run, oldest first.
  std::vector<Argv> Calls() const { return tool_.Runs(); }
  // PATH without the fake.
  void Remove() { tool_.Env("PATH", "/nonexistent"); }

 private:
  testkit::FakeTool tool_{"fake-bootc"};
};

// Builds one deployment's JSON from an image name, a digest and a cachedUpdate value given as raw
// JSON, null by default.
std::string Deployment(const std::string& image, const std::string& digest,
                       const std::string& cached = "null") {
  return R"({"image":{"image":{"image":")" + image +
         R"(","transport":"registry"},)"
         R"("version":"41","timestamp":"t","imageDigest":")" +
         digest + R"("},"cachedUpdate":)" + cached + R"(,"pinned":false})";
}

// Wraps a booted and an optional rollback deployment into a status document whose staged
// deployment is always null.
std::string Doc(const std::string& booted, const std::string& rollback = "null") {
  return R"({"status":{"booted":)" + booted + R"(,"staged":null,"rollback":)" + rollback + "}}";
}

const std::string kBooted = Deployment("quay.io/org/os:stable", "sha256:a");

// Keeps only the progress signals of one operation, as (fraction, text) in the order sent.
std::vector<std::pair<double, std::string>> Progress(const testkit::RecordingEmitter& em,
                                                     const std::string& id) {
  std::vector<std::pair<double, std::string>> out;
  for (const Signal& s : em.SignalsFor(id)) {
    if (s.kind == Signal::Kind::kProgress) out.push_back({s.progress, s.status});
  }
  return out;
}

TEST(StatusTest, RunsTheStatusCommandAndReadsIt) {
  FakeBootc tool;
  tool.Status(Doc(kBooted));
  auto st = New(nullptr)->Status(Bg());
  ASSERT_TRUE(st) << st.error().What();
  ASSERT_TRUE(st->Booted);
  EXPECT_EQ(st->Booted->Image, "quay.io/org/os:stable");
  EXPECT_THAT(tool.Calls(), ElementsAre(Argv{"status", "--format=json"}));
}

// Standard error is trimmed before it is quoted, and whitespace-only standard error gives the exit
// status instead. 2 << 20 bytes exceeds the 1048576-byte output cap.
TEST(StatusTest, Failures) {
  struct Case {
    const char* name;
    std::string out, err;
    int rc;
    std::string want;
  } cases[] = {
      {"standard error names the failure", "{}", "  error: not booted via bootc\n", 1,
       "bootc status: error: not booted via bootc"},
      {"nothing on standard error", "", " \n", 3, "bootc status: exit status 3"},
      {"bad document", "{\"status\":", "", 0, "decode bootc status: "},
      // An image's version of 2 MiB, or a document of empty values by the hundred thousand.
      {"output far larger than a status",
       Doc(Deployment("quay.io/org/os:stable", std::string(2 << 20, 'x'))), "", 0,
       "bootc status: stdout: more than 1048576 bytes"},
      {"values by the hundred thousand",
       R"({"status":null,"x":)" + testkit::ShortLists(900 << 10, 900) + "}", "", 0,
       "decode bootc status: json: too many items"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBootc tool;
    tool.Answer("status --format=json", c.out, c.rc, c.err);
    auto st = New(nullptr)->Status(Bg());
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().What(), ::testing::StartsWith(c.want));
  }

  FakeBootc tool;
  // With bootc missing from PATH, the error still names the status subject.
  tool.Remove();
  auto st = New(nullptr)->Status(Bg());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(), ::testing::StartsWith("bootc status: "));
  EXPECT_THAT(st.error().What(), HasSubstr("executable file not found"));
}

// The phrase counts on either stream, but only with a capital U. The cached update's version comes
// from the status document, not from the check's text.
TEST(CheckUpgradeTest, CheckOutputAndCachedUpdate) {
  struct Case {
    const char* name;
    std::string check_out, check_err;
    std::string booted;
    bool update;
    std::string version;
  } cases[] = {
      {"words on standard error", "", "Update available for quay.io/org/os:stable\n", kBooted, true,
       ""},
      {"words on standard output", "Checking...\nUpdate available: 42\n", "", kBooted, true, ""},
      {"lower case does not count", "update available\n", "", kBooted, false, ""},
      {"nothing new", "No changes in quay.io/org/os:stable\n", "", kBooted, false, ""},
      {"cached update keeps its version", "Update available\n", "",
       Deployment("quay.io/org/os:stable", "sha256:a",
                  R"({"version":"42.1","imageDigest":"sha256:b"})"),
       true, "42.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBootc tool;
    tool.Answer("upgrade --check", c.check_out, 0, c.check_err);
    tool.Status(Doc(c.booted));
    auto st = New(nullptr)->CheckUpgrade(Bg());
    ASSERT_TRUE(st) << st.error().What();
    EXPECT_EQ(st->UpdateAvailable, c.update);
    EXPECT_EQ(st->AvailableVersion, c.version);
    EXPECT_THAT(tool.Calls(),
                ElementsAre(Argv{"upgrade", "--check"}, Argv{"status", "--format=json"}));
  }
}

// The check fails with standard error text, yet only the exit status is named because its output
// was combined, and status never runs. A failing status run then has its standard error quoted.
TEST(CheckUpgradeTest, Failures) {
  {
    FakeBootc tool;
    tool.Answer("upgrade --check", "Update available\n", 1, "error: registry unreachable\n");
    auto st = New(nullptr)->CheckUpgrade(Bg());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), "bootc upgrade --check: exit status 1");
    EXPECT_THAT(tool.Calls(), ElementsAre(Argv{"upgrade", "--check"}));
  }
  {
    FakeBootc tool;
    tool.Answer("status --format=json", "", 2, "status broke\n");
    auto st = New(nullptr)->CheckUpgrade(Bg());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), "bootc status: status broke");
  }
}

// 20 lines, every fourth ending in CRLF, follow three blank or whitespace-only lines. This gives
// 21 signals: the label and one per line, with line i at 0.05 + 0.05 × min(i, 17).
TEST(StreamingTest, ProgressRisesByStepsUpToTheCap) {
  FakeBootc tool;
  std::string out;
  for (int i = 1; i <= 20; ++i) out += "line " + std::to_string(i) + (i % 4 == 0 ? "\r\n" : "\n");
  out.insert(0, "\n   \n\t\r\n");
  tool.Answer("upgrade", out);
  auto em = std::make_shared<testkit::RecordingEmitter>();
  ASSERT_TRUE(New(em)->Upgrade(Bg(), "op"));

  auto progress = Progress(*em, "op");
  ASSERT_EQ(progress.size(), 21u);
  EXPECT_DOUBLE_EQ(progress[0].first, 0.05);
  EXPECT_EQ(progress[0].second, "staging upgrade");
  for (int i = 1; i <= 20; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(progress[i].second, "line " + std::to_string(i));
    EXPECT_NEAR(progress[i].first, 0.05 + 0.05 * std::min(i, 17), 1e-9);
  }
  EXPECT_THAT(tool.Calls(), ElementsAre(Argv{"upgrade"}));
}

// Lines from both streams count once trimmed, blanks excluded, so seven lines leave l3 to l7; with
// no non-blank lines the exit status is named.
TEST(StreamingTest, FailuresNameTheLastLinesOrTheExitStatus) {
  struct Case {
    const char* name;
    std::string out, err;
    std::string want;
  } cases[] = {
      {"seven lines", "l1\nl2\nl3\n\nl4\nl5\n", "l6\n  l7  \n \n",
       "bootc upgrade: l3; l4; l5; l6; l7"},
      {"two lines", "only\n", "error: disk full\n", "bootc upgrade: only; error: disk full"},
      {"nothing", "", "", "bootc upgrade: exit status 1"},
      {"blank lines only", "\n \n", "\t\n", "bootc upgrade: exit status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBootc tool;
    tool.Answer("upgrade", c.out, 1, c.err);
    auto st = New(nullptr)->Upgrade(Bg(), "op");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), c.want);
  }
}

TEST(StreamingTest, OverlongLineEndsReportingButNotTheCommand) {
  FakeBootc tool;
  // The 100000-byte line exceeds the line limit, so reading stops there and "after" is never seen.
  tool.Answer("upgrade", "before\n" + std::string(100000, 'x') + "\nafter\n", 1);
  auto em = std::make_shared<testkit::RecordingEmitter>();
  auto st = New(em)->Upgrade(Bg(), "op");
  ASSERT_FALSE(st);
  // The command ran to its own exit status; only the line before the long one counts.
  EXPECT_EQ(st.error().What(), "bootc upgrade: before");
  auto progress = Progress(*em, "op");
  // Two signals: the label and "before".
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[1].second, "before");
}

// A child keeps the output open after bootc exits; success still comes from bootc's exit status,
// with the label and two lines reported.
TEST(StreamingTest, ExitStatusDecidesWhenAChildKeepsTheOutputOpen) {
  FakeBootc tool;
  tool.Answer("upgrade", "staging\ndone\n");
  tool.Linger("upgrade");
  auto em = std::make_shared<testkit::RecordingEmitter>();
  auto st = New(em)->Upgrade(Bg(), "op");
  EXPECT_TRUE(st) << st.error().What();
  auto progress = Progress(*em, "op");
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress[2].second, "done");
}

TEST(StreamingTest, CannotStart) {
  FakeBootc tool;
  tool.Remove();
  auto em = std::make_shared<testkit::RecordingEmitter>();
  auto st = New(em)->Upgrade(Bg(), "op");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(), ::testing::StartsWith("start bootc upgrade: "));
  EXPECT_THAT(st.error().What(), HasSubstr("executable file not found"));
  // A failed start sends no progress, not even the label.
  EXPECT_TRUE(Progress(*em, "op").empty());
}

TEST(StreamingTest, CancellingKillsTheCommand) {
  FakeBootc tool;
  tool.Answer("upgrade", "pulling layers\n");
  tool.Hang("upgrade");
  auto em = std::make_shared<testkit::RecordingEmitter>();
  auto [ctx, cancel] = platform::WithCancel(Bg());
  std::thread canceller([&, cancel = cancel] {
    // Cancels once the label and "pulling layers" have been sent, while the hanging run waits to
    // be killed.
    em->WaitUntil([](const std::vector<Signal>& s) { return s.size() >= 2; });
    cancel();
  });
  auto st = New(em)->Upgrade(ctx, "op");
  canceller.join();
  ASSERT_FALSE(st);
  // The killed run's error names its last line, not the signal.
  EXPECT_EQ(st.error().What(), "bootc upgrade: pulling layers");
}

TEST(DeadlineTest, AHangingQueryIsKilledAtTheOSServicesDeadline) {
  struct Case {
    const char* hang;
    bool check;
  } cases[] = {{"status --format=json", false}, {"upgrade --check", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hang);
    FakeBootc tool;
    tool.Status(Doc(kBooted));
    tool.Answer("upgrade --check", "");
    tool.Hang(c.hang);
    auto os = service::NewOSService(New(nullptr), service::NewOperations(nullptr, nullptr));
    // The other deadline stays long: the case fails if the query takes the wrong one.
    const auto short_limit = std::chrono::milliseconds(50);
    // The first deadline bounds status and the second the upgrade check. Each case shortens only
    // the one for the query it hangs.
    os->SetQueryDeadlines(c.check ? service::QueryDeadlines{std::chrono::hours(1), short_limit}
                                  : service::QueryDeadlines{short_limit, std::chrono::hours(1)});
    auto answer = std::async(std::launch::async,
                             [&] { return c.check ? os->CheckUpgrade(Bg()) : os->Status(Bg()); });
    // A bounded wait makes a missed deadline fail the test instead of hanging it.
    ASSERT_EQ(answer.wait_for(testkit::Bound(testkit::kBound)), std::future_status::ready);
    auto st = answer.get();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), std::string("bootc ") + (c.check ? "upgrade --check" : "status") +
                                     ": signal: killed");
  }
}

// Three cases: no rollback deployment, which runs only status and sends nothing; a rollback
// deployment, which runs status then rollback; and a failing status.
TEST(RollbackTest, NeedsARollbackDeployment) {
  {
    FakeBootc tool;
    tool.Status(Doc(kBooted));
    auto em = std::make_shared<testkit::RecordingEmitter>();
    auto st = New(em)->Rollback(Bg(), "op");
    ASSERT_FALSE(st);
    EXPECT_TRUE(platform::Is(st.error(), api::ErrNoRollbackDeployment()));
    EXPECT_EQ(st.error().What(), "no rollback deployment available");
    EXPECT_THAT(tool.Calls(), ElementsAre(Argv{"status", "--format=json"}));
    EXPECT_TRUE(em->Signals().empty());
  }
  {
    FakeBootc tool;
    tool.Status(Doc(kBooted, Deployment("quay.io/org/os:stable", "sha256:0")));
    tool.Answer("rollback", "Next boot: rollback deployment\n");
    auto em = std::make_shared<testkit::RecordingEmitter>();
    ASSERT_TRUE(New(em)->Rollback(Bg(), "op"));
    EXPECT_THAT(tool.Calls(), ElementsAre(Argv{"status", "--format=json"}, Argv{"rollback"}));
    auto progress = Progress(*em, "op");
    ASSERT_EQ(progress.size(), 2u);
    EXPECT_EQ(progress[0].second, "rolling back");
    EXPECT_EQ(progress[1].second, "Next boot: rollback deployment");
  }
  {
    FakeBootc tool;
    tool.Answer("status --format=json", "", 1, "no status\n");
    auto st = New(nullptr)->Rollback(Bg(), "op");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), "bootc status: no status");
  }
}

TEST(SwitchTest, PassesTheReferenceAsOneArgument) {
  FakeBootc tool;
  tool.Answer("switch quay.io/org/os:beta", "Queued for next boot\n");
  auto em = std::make_shared<testkit::RecordingEmitter>();
  ASSERT_TRUE(New(em)->Switch(Bg(), "op", "quay.io/org/os:beta"));
  EXPECT_THAT(tool.Calls(), ElementsAre(Argv{"switch", "quay.io/org/os:beta"}));
  auto progress = Progress(*em, "op");
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0].second, "switching channel");

  // A failing switch with no output names the full command, ref included, and its exit status.
  tool.Answer("switch quay.io/org/os:canary", "", 1);
  auto st = New(nullptr)->Switch(Bg(), "op", "quay.io/org/os:canary");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "bootc switch quay.io/org/os:canary: exit status 1");
}

// Each refused ref fails before bootc runs or any progress is sent.
TEST(SwitchTest, RefusesReferencesWithoutRunning) {
  struct Case {
    std::string image;
    std::string want;
  } cases[] = {
      {"", "bootc switch: empty target ref"},
      {"--transport=oci",
       "bootc switch: invalid target ref \"--transport=oci\": begins with \"-\""},
      {"-h", "bootc switch: invalid target ref \"-h\": begins with \"-\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    FakeBootc tool;
    auto em = std::make_shared<testkit::RecordingEmitter>();
    auto st = New(em)->Switch(Bg(), "op", c.image);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), c.want);
    EXPECT_TRUE(tool.Calls().empty());
    EXPECT_TRUE(em->Signals().empty());
  }
}

}  // namespace
}  // namespace vendaro::bootc
