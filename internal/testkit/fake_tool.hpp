// A fake command-line tool for tests: a scratch directory whose bin/ holds testdata/fake-cli
// under the tools' names (and then comes first on PATH), the answers the test gives it and
// the runs it records.
//
// The fake records a run by appending its argument count and then each argument, every
// field ended by a NUL byte, to a file of the scratch directory:
//   printf '%s\0' "$#" "$@" >> "$dir/calls"
// so that argument boundaries survive and a test compares whole argument vectors. Scripts a
// test writes itself record the same way.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/testkit/scratch.hpp"

namespace vendaro::testkit {

using Argv = std::vector<std::string>;

// The runs recorded in file, oldest first; none when the file is missing.
std::vector<Argv> ReadRuns(const std::filesystem::path& file);

// The arguments joined by blanks, for messages and patterns.
std::string Joined(const Argv& argv);

class FakeTool {
 public:
  // A scratch directory named after prefix, with an empty bin/.
  explicit FakeTool(std::string_view prefix);
  ~FakeTool();
  FakeTool(const FakeTool&) = delete;
  FakeTool& operator=(const FakeTool&) = delete;

  // The fake itself, for a tool that is started by its path.
  static std::filesystem::path Program();
  // Puts the fake into bin/ as program (Install(program, script): a script of the test's,
  // relative to the working directory); from the first one on, PATH is bin/ followed by the
  // system's directories.
  void Install(const std::string& program);
  void Install(const std::string& program, const std::filesystem::path& script);
  // Sets an environment variable for the life of the fake (unsets it for nullopt).
  void Env(const std::string& name, const std::optional<std::string>& value);

  // Runs whose arguments joined by blanks match the shell pattern print out, then err on
  // standard error, and exit with rc. The first pattern given that matches picks the answer;
  // a pattern given again gets the new answer in its old place. A run that matches none
  // gets the answer of Otherwise, or else fails with "error: no rule for: <arguments>".
  void Answer(const std::string& pattern, const std::string& out, int rc = 0,
              const std::string& err = "");
  void Otherwise(const std::string& out, int rc = 0, const std::string& err = "");
  // Runs of the pattern (an empty answer unless one is given) print their answer, record
  // their process id and then wait until they are killed.
  void Hang(const std::string& pattern);
  // The process id of a hanging run, once one has recorded it.
  std::optional<int> HangingPid() const;
  // Runs of the pattern leave a child behind that keeps their output open.
  void Linger(const std::string& pattern);
  // Runs of the pattern run the shell script with their arguments in place of the tool.
  void Script(const std::string& pattern, const std::string& script);

  // From now on every run also records its working directory (Dirs()), the environment
  // variables of these names that are set (Envs(): "NAME=value", in the order given), and a
  // copy of an argument file that matches the shell pattern (Kept(), KeptMode()).
  void RecordDir();
  void RecordEnv(const std::vector<std::string>& names);
  void Keep(const std::string& pattern);

  // The runs recorded in dir()/name.
  std::vector<Argv> Runs(const std::string& name = "calls") const;
  // Forgets the runs: their arguments and whatever else they recorded.
  void ClearRuns() const;
  std::vector<std::string> Dirs() const;
  std::vector<Argv> Envs() const;
  std::string Kept() const;
  std::string KeptMode() const;

  std::filesystem::path dir() const { return dir_.path(); }
  std::filesystem::path bin() const { return dir() / "bin"; }

 private:
  std::filesystem::path AnswerFile(const std::string& pattern, const std::string& ext);
  void WriteAnswer(const std::string& name, const std::string& out, int rc,
                   const std::string& err) const;
  void Record(const std::string& line) const;

  TempDir dir_;
  bool on_path_ = false;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::map<std::string, int> answers_;  // pattern -> its number in answers/rules
};

}  // namespace vendaro::testkit
