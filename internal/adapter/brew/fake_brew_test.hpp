// A temporary Homebrew installation for the unit tests: testdata/fake-sudo first on PATH and
// the test kit's fake tool as the installation's program, answering as the test says.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "internal/adapter/brew/brew.hpp"
#include "internal/adapter/brew/layout.hpp"
#include "internal/platform/context.hpp"
#include "internal/testkit/fake_tool.hpp"
#include "internal/testkit/scratch.hpp"

namespace vendaro::brew::testing {

using testkit::Argv;

class FakeBrew {
 public:
  FakeBrew() {
    layout_.home = (dir() / "home").string();
    std::filesystem::create_directories(layout_.Prefix() + "/bin");
    tool_.Install("sudo", "testdata/fake-sudo");
    std::filesystem::create_symlink(testkit::FakeTool::Program(), layout_.Program());
    tool_.RecordDir();
  }

  // Runs whose joined arguments match the shell pattern print out and err and exit with rc.
  void Answer(const std::string& pattern, const std::string& out, int rc = 0,
              const std::string& err = "") {
    tool_.Answer(pattern, out, rc, err);
  }

  // Runs that match the pattern wait until they are killed; the process id of one of them.
  void Hang(const std::string& pattern) { tool_.Hang(pattern); }
  std::optional<int> HangingPid() const { return tool_.HangingPid(); }

  // brew's arguments of every run.
  std::vector<Argv> Calls() const { return tool_.Runs(); }
  // sudo's whole command lines.
  std::vector<Argv> SudoCalls() const { return tool_.Runs("sudo"); }
  std::vector<std::string> Dirs() const { return tool_.Dirs(); }
  void Clear() const {
    tool_.ClearRuns();
    std::filesystem::remove(dir() / "sudo");
  }

  // Takes the brew program away.
  void RemoveProgram() const { std::filesystem::remove(layout_.Program()); }
  // Takes sudo off PATH.
  void RemoveSudo() const { std::filesystem::remove(tool_.bin() / "sudo"); }

  // A file below the home directory, parents created.
  std::filesystem::path Put(const std::string& rel, const std::string& content = "") const {
    const auto path = std::filesystem::path(layout_.home) / rel;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << content;
    return path;
  }
  std::filesystem::path Mkdir(const std::string& rel) const {
    const auto path = std::filesystem::path(layout_.home) / rel;
    std::filesystem::create_directories(path);
    return path;
  }

  const Layout& layout() const { return layout_; }
  std::filesystem::path dir() const { return tool_.dir(); }

 private:
  testkit::FakeTool tool_{"fake-brew"};
  Layout layout_;
};

inline constexpr auto& Bg = testkit::Background;

// The adapter of scope "system" over the fake installation.
inline std::shared_ptr<Adapter> Make(const FakeBrew& tool,
                                     std::shared_ptr<port::OperationEmitter> em = nullptr,
                                     api::BrewPolicy policy = {}) {
  return New("system", std::move(em), policy, tool.layout());
}

}  // namespace vendaro::brew::testing
