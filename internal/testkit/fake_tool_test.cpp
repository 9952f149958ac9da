/*
 * Tests the fake command-line tool end to end. Each test installs the fake as "tool" in the
 * scratch bin/ and gives it answers. It then starts the fake through a shell with popen and checks
 * its standard output, error text and exit code. Afterwards it reads back what the fake recorded
 * through the FakeTool accessors.
 */
#include "internal/testkit/fake_tool.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace vendaro::testkit {
namespace {

using ::testing::ElementsAre;

struct Result {
  std::string out, err;
  int rc = -1;
};

// Runs the fake as tool with the shell words args, in dir.
Result RunTool(const FakeTool& tool, const std::string& args, const std::string& dir = ".") {
  // popen captures only standard output, so standard error goes to a file in the scratch
  // directory, overwritten by each run.
  const auto err = tool.dir() / "stderr";
  // args are pasted in as raw shell words, so a test quotes an argument itself: "'x y'" reaches
  // the fake as the single argument "x y".
  const std::string cmd = "cd '" + dir + "' && '" + (tool.bin() / "tool").string() + "' " + args +
                          " 2>'" + err.string() + "'";
  Result r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[256];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  const int status = pclose(p);
  // A run ended by a signal gets rc -1, the same value a failed popen leaves.
  r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.err = ReadFile(err.string());
  return r;
}

TEST(FakeToolTest, TheFirstMatchingPatternAnswers) {
  FakeTool tool("fake-tool-test");
  tool.Install("tool");
  tool.Answer("a *", "first\n");
  tool.Script("s *", "echo \"$2|$1\"; exit 5\n");
  tool.Answer("*", "any\n");
  tool.Answer("a *", "again\n", 3, "oops\n");  // keeps its place before "*"
  // "a b" gets the second answer of "a *" because that pattern is still checked before "*". "s 'x
  // y'" runs the script, which prints its second argument "x y", then its first "s", and exits 5.
  const struct {
    std::string args;
    Result want;
  } cases[] = {
      {"a b", {"again\n", "oops\n", 3}},
      {"c", {"any\n", "", 0}},
      {"s 'x y'", {"x y|s\n", "", 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Result got = RunTool(tool, c.args);
    EXPECT_EQ(got.out, c.want.out);
    EXPECT_EQ(got.err, c.want.err);
    EXPECT_EQ(got.rc, c.want.rc);
  }
}

TEST(FakeToolTest, ARunThatMatchesNothingFailsUnlessThereIsAnAnswerOtherwise) {
  FakeTool tool("fake-tool-test");
  tool.Install("tool");
  tool.Answer("a", "");
  // No rule matches and there is no Otherwise yet, so the fake fails with rc 1. The message joins
  // the arguments by blanks, so the quoting of "y z" is lost.
  Result got = RunTool(tool, "x 'y z'");
  EXPECT_EQ(got.err, "error: no rule for: x y z\n");
  EXPECT_EQ(got.rc, 1);
  tool.Otherwise("else\n", 4);
  got = RunTool(tool, "x");
  EXPECT_EQ(got.out, "else\n");
  EXPECT_EQ(got.rc, 4);
}

TEST(FakeToolTest, RecordsEachRunAndWhatElseItIsAskedFor) {
  FakeTool tool("fake-tool-test");
  tool.Install("tool");
  tool.Otherwise("");
  // This run comes before RecordDir, RecordEnv and Keep, so it appears in Runs but adds nothing to
  // Dirs or Envs.
  EXPECT_EQ(RunTool(tool, "plain").rc, 0);
  tool.RecordDir();
  tool.RecordEnv({"FAKE_TOOL_SET", "FAKE_TOOL_UNSET"});
  tool.Keep("*.ref");
  tool.Env("FAKE_TOOL_SET", "a b");
  tool.Env("FAKE_TOOL_UNSET", std::nullopt);
  const auto ref = tool.dir() / "in.ref";
  std::ofstream(ref) << "[Ref]\n";
  std::filesystem::permissions(
      ref, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(RunTool(tool, "'one arg' '" + ref.string() + "'", tool.dir().string()).rc, 0);

  EXPECT_THAT(tool.Runs(), ElementsAre(Argv{"plain"}, Argv{"one arg", ref.string()}));
  EXPECT_THAT(tool.Dirs(), ElementsAre(tool.dir().string()));
  // FAKE_TOOL_UNSET is missing because only variables that are set get recorded.
  EXPECT_THAT(tool.Envs(), ElementsAre(Argv{"FAKE_TOOL_SET=a b"}));
  EXPECT_EQ(tool.Kept(), "[Ref]\n");
  // 600 is the owner read and write mode set on the file above, followed by a newline.
  EXPECT_EQ(tool.KeptMode(), "600\n");

  tool.ClearRuns();
  EXPECT_TRUE(tool.Runs().empty());
  EXPECT_TRUE(tool.Dirs().empty());
  EXPECT_TRUE(tool.Envs().empty());
}

}  // namespace
}  // namespace vendaro::testkit
