// A fake command-line tool for tests: a scratch directory whose bin/ holds the test's scripts
// under the tools' names (and then comes first on PATH), and the runs those scripts record.
//
// Every fake records a run by appending its argument count and then each argument, every
// field ended by a NUL byte, to a file of the scratch directory:
//   printf '%s\0' "$#" "$@" >> "$dir/calls"
// so that argument boundaries survive and a test compares whole argument vectors.
#pragma once

#include <filesystem>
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

  // Puts the script (relative to the working directory) into bin/ as program; from the first
  // one on, PATH is bin/ followed by the system's directories.
  void Install(const std::string& program, const std::filesystem::path& script);
  // Sets an environment variable for the life of the fake (unsets it for nullopt).
  void Env(const std::string& name, const std::optional<std::string>& value);

  // The runs recorded in dir()/name.
  std::vector<Argv> Runs(const std::string& name = "calls") const;
  void ClearRuns(const std::string& name = "calls") const;

  std::filesystem::path dir() const { return dir_.path(); }
  std::filesystem::path bin() const { return dir() / "bin"; }

 private:
  TempDir dir_;
  bool on_path_ = false;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace vendaro::testkit
