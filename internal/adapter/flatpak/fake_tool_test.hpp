// A fake flatpak tool on PATH for the adapter's unit tests, and a Flatpak installation
// directory (XDG_DATA_HOME) to hold catalogues and installed files.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/testkit/fake_tool.hpp"

namespace vendaro::flatpak::testing {

using testkit::Argv;

class FakeTool {
 public:
  FakeTool() {
    tool_.Install("flatpak");
    tool_.Env("XDG_DATA_HOME", (dir() / "data").string());
    tool_.RecordEnv({"LC_ALL", "LANGUAGE"});
    tool_.Keep("*.flatpakref");
  }

  // Runs whose joined arguments match the shell pattern print out (and err) and exit with rc.
  void Answer(const std::string& pattern, const std::string& out, int rc = 0,
              const std::string& err = "") {
    tool_.Answer(pattern, out, rc, err);
  }
  // Runs of the pattern print their answer and then wait until they are killed.
  void Hang(const std::string& pattern) { tool_.Hang(pattern); }

  // The arguments of every run, oldest first.
  std::vector<Argv> Calls() const { return tool_.Runs(); }
  void ClearCalls() { tool_.ClearRuns(); }

  // One line a run: the LC_ALL and LANGUAGE it received.
  std::string Locales() const {
    std::string out;
    for (const auto& env : tool_.Envs()) {
      std::string lc_all = "<unset>", language = "<unset>";
      for (const auto& e : env) {
        if (e.starts_with("LC_ALL=")) lc_all = e.substr(7);
        if (e.starts_with("LANGUAGE=")) language = e.substr(9);
      }
      out += "LC_ALL=" + lc_all + " LANGUAGE=" + language + "\n";
    }
    return out;
  }
  // The last .flatpakref file among a run's arguments, and its mode.
  std::string Ref() const { return tool_.Kept(); }
  std::string RefMode() const { return tool_.KeptMode(); }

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
};

}  // namespace vendaro::flatpak::testing
