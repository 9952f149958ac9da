// A fake flatpak tool on PATH for the adapter's unit tests, and a Flatpak installation
// directory (XDG_DATA_HOME) to hold catalogues and installed files.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/testkit/fake_tool.hpp"

namespace vendaro::flatpak::testing {

using testkit::Argv;

class FakeTool {
 public:
  FakeTool() {
    tool_.Install("flatpak", "testdata/fake-flatpak");
    std::ofstream(dir() / "rules");
    tool_.Env("FAKE_FLATPAK_DIR", dir().string());
    tool_.Env("XDG_DATA_HOME", (dir() / "data").string());
  }

  // Runs whose joined arguments match the shell pattern print out (and err) and exit with rc.
  void Answer(const std::string& pattern, const std::string& out, int rc = 0,
              const std::string& err = "") {
    const std::string name = "a" + std::to_string(answers_++);
    std::ofstream(dir() / (name + ".out")) << out;
    std::ofstream(dir() / (name + ".err")) << err;
    std::ofstream(dir() / (name + ".rc")) << rc;
    std::ofstream(dir() / "rules", std::ios::app) << pattern << "\t" << name << "\n";
  }

  // The arguments of every run, oldest first.
  std::vector<Argv> Calls() const { return tool_.Runs(); }
  void ClearCalls() { tool_.ClearRuns(); }

  std::string File(const std::string& name) const {
    std::ifstream in(dir() / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // The user installation's base directory.
  std::filesystem::path Base() const { return dir() / "data" / "flatpak"; }

  // A remote's catalogue of the given components (XML of "component" elements).
  void Catalogue(const std::string& remote, const std::string& components) const {
    const auto active = Base() / "appstream" / remote / "x86_64" / "active";
    std::filesystem::create_directories(active);
    std::ofstream(active / "appstream.xml") << "<?xml version=\"1.0\"?>\n<components origin=\""
                                            << remote << "\">" << components << "</components>\n";
  }

  // A file below the base directory, parents created.
  void Put(const std::string& rel, const std::string& content) const {
    const auto path = Base() / rel;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << content;
  }

  std::filesystem::path dir() const { return tool_.dir(); }

 private:
  testkit::FakeTool tool_{"fake-flatpak"};
  int answers_ = 0;
};

}  // namespace vendaro::flatpak::testing
