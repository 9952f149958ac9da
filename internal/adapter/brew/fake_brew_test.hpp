// A temporary Homebrew installation for the unit tests: testdata/fake-sudo first on PATH and
// testdata/fake-brew as the installation's program, answering from rules the test writes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "internal/adapter/brew/brew.hpp"
#include "internal/adapter/brew/layout.hpp"
#include "internal/platform/context.hpp"

namespace vendaro::brew::testing {

class FakeBrew {
 public:
  FakeBrew() {
    char tmpl[] = "/tmp/fake-brew-XXXXXX";
    dir_ = mkdtemp(tmpl);
    layout_.home = (dir_ / "home").string();
    std::filesystem::create_directories(dir_ / "bin");
    std::filesystem::create_directories(dir_ / "state");
    std::filesystem::create_directories(layout_.Prefix() + "/bin");
    std::filesystem::create_symlink(std::filesystem::absolute("testdata/fake-sudo"),
                                    dir_ / "bin" / "sudo");
    std::filesystem::create_symlink(std::filesystem::absolute("testdata/fake-brew"),
                                    layout_.Program());
    Save("PATH", (dir_ / "bin").string() + ":/usr/bin:/bin");
    Save("FAKE_BREW_DIR", (dir_ / "state").string());
  }
  ~FakeBrew() {
    for (const auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
    std::filesystem::remove_all(dir_);
  }

  // Runs whose joined arguments match the shell pattern print out and err and exit with rc.
  void Answer(const std::string& pattern, const std::string& out, int rc = 0,
              const std::string& err = "") {
    const std::string n = std::to_string(answers_++);
    std::ofstream(dir_ / "state" / ("out." + n)) << out;
    std::ofstream(dir_ / "state" / ("err." + n)) << err;
    std::ofstream(dir_ / "state" / ("rc." + n)) << rc;
    std::ofstream(dir_ / "state" / ("match." + n)) << pattern;
  }

  // Runs that match the pattern wait until they are killed; the process id of the last one.
  void Hang(const std::string& pattern) {
    hangs_.push_back(dir_ / "state" / ("hang." + std::to_string(answers_)));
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

  // brew's arguments of every run, each in brackets.
  std::vector<std::string> Calls() const { return Lines("calls"); }
  // sudo's whole command lines.
  std::vector<std::string> SudoCalls() const { return Lines("sudo"); }
  std::vector<std::string> Dirs() const { return Lines("cwd"); }
  void Clear() const {
    for (const char* f : {"calls", "sudo", "cwd"}) std::filesystem::remove(dir_ / "state" / f);
  }

  // Takes the brew program away.
  void RemoveProgram() const { std::filesystem::remove(layout_.Program()); }
  // Takes sudo off PATH.
  void RemoveSudo() const { std::filesystem::remove(dir_ / "bin" / "sudo"); }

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
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::vector<std::string> Lines(const char* name) const {
    std::vector<std::string> lines;
    std::ifstream in(dir_ / "state" / name);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  void Save(const std::string& name, const std::string& value) {
    const char* old = getenv(name.c_str());
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    setenv(name.c_str(), value.c_str(), 1);
  }

  std::filesystem::path dir_;
  Layout layout_;
  int answers_ = 0;
  std::vector<std::filesystem::path> hangs_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

inline const platform::Context& Bg() {
  static const platform::Context ctx = platform::Context::Background();
  return ctx;
}

// The adapter of scope "system" over the fake installation.
inline std::shared_ptr<Adapter> Make(const FakeBrew& tool,
                                     std::shared_ptr<port::OperationEmitter> em = nullptr,
                                     api::BrewPolicy policy = {}) {
  return New("system", std::move(em), policy, tool.layout());
}

}  // namespace vendaro::brew::testing
