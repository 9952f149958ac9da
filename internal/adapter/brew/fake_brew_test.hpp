// A temporary Homebrew installation for the unit tests: testdata/fake-sudo first on PATH and
// testdata/fake-brew as the installation's program, answering from rules the test writes.
#pragma once

#include <filesystem>
#include <fstream>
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
    std::filesystem::create_directories(dir() / "state");
    std::filesystem::create_directories(layout_.Prefix() + "/bin");
    tool_.Install("sudo", "testdata/fake-sudo");
    std::filesystem::create_symlink(std::filesystem::absolute("testdata/fake-brew"),
                                    layout_.Program());
    tool_.Env("FAKE_BREW_DIR", (dir() / "state").string());
  }

  // Runs whose joined arguments match the shell pattern print out and err and exit with rc.
  void Answer(const std::string& pattern, const std::string& out, int rc = 0,
              const std::string& err = "") {
    const std::string n = std::to_string(answers_++);
    std::ofstream(dir() / "state" / ("out." + n)) << out;
    std::ofstream(dir() / "state" / ("err." + n)) << err;
    std::ofstream(dir() / "state" / ("rc." + n)) << rc;
    std::ofstream(dir() / "state" / ("match." + n)) << pattern;
  }

  // Runs that match the pattern wait until they are killed; the process id of the last one.
  void Hang(const std::string& pattern) {
    hangs_.push_back(dir() / "state" / ("hang." + std::to_string(answers_)));
    Answer(pattern, "");
    std::ofstream(hangs_.back());
  }
  std::optional<int> HangingPid() const {
    for (const auto& path : hangs_) {
      int pid = 0;
      if (std::ifstream(path) >> pid) return pid;
    }
    return std::nullopt;
  }

  // brew's arguments of every run.
  std::vector<Argv> Calls() const { return tool_.Runs("state/calls"); }
  // sudo's whole command lines.
  std::vector<Argv> SudoCalls() const { return tool_.Runs("state/sudo"); }
  std::vector<std::string> Dirs() const {
    std::vector<std::string> lines;
    std::ifstream in(dir() / "state" / "cwd");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  void Clear() const {
    for (const char* f : {"calls", "sudo", "cwd"}) std::filesystem::remove(dir() / "state" / f);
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
  int answers_ = 0;
  std::vector<std::filesystem::path> hangs_;
};

inline constexpr auto& Bg = testkit::Background;

// The adapter of scope "system" over the fake installation.
inline std::shared_ptr<Adapter> Make(const FakeBrew& tool,
                                     std::shared_ptr<port::OperationEmitter> em = nullptr,
                                     api::BrewPolicy policy = {}) {
  return New("system", std::move(em), policy, tool.layout());
}

}  // namespace vendaro::brew::testing
