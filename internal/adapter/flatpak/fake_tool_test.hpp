// A fake flatpak tool on PATH for the adapter's unit tests, and a Flatpak installation
// directory (XDG_DATA_HOME) to hold catalogues and installed files.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vendaro::flatpak::testing {

class FakeTool {
 public:
  FakeTool() {
    char tmpl[] = "/tmp/fake-flatpak-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::filesystem::create_directories(dir_ / "bin");
    std::filesystem::create_symlink(std::filesystem::absolute("testdata/fake-flatpak"),
                                    dir_ / "bin" / "flatpak");
    std::ofstream(dir_ / "rules");
    Save("PATH", (dir_ / "bin").string() + ":/usr/bin:/bin");
    Save("FAKE_FLATPAK_DIR", dir_.string());
    Save("XDG_DATA_HOME", (dir_ / "data").string());
  }
  ~FakeTool() {
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
    std::filesystem::remove_all(dir_);
  }

  // Runs whose joined arguments match the shell pattern print out (and err) and exit with rc.
  void Answer(const std::string& pattern, const std::string& out, int rc = 0,
              const std::string& err = "") {
    const std::string name = "a" + std::to_string(answers_++);
    std::ofstream(dir_ / (name + ".out")) << out;
    std::ofstream(dir_ / (name + ".err")) << err;
    std::ofstream(dir_ / (name + ".rc")) << rc;
    std::ofstream(dir_ / "rules", std::ios::app) << pattern << "\t" << name << "\n";
  }

  std::vector<std::string> Calls() const {
    std::vector<std::string> calls;
    std::ifstream in(dir_ / "calls");
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    return calls;
  }
  void ClearCalls() { std::filesystem::remove(dir_ / "calls"); }

  std::string File(const std::string& name) const {
    std::ifstream in(dir_ / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // The user installation's base directory.
  std::filesystem::path Base() const { return dir_ / "data" / "flatpak"; }

  // A remote's catalogue of the given components (XML of "component" elements).
  void Catalogue(const std::string& remote, const std::string& components) const {
    const auto active = Base() / "appstream" / remote / "x86_64" / "active";
    std::filesystem::create_directories(active);
    std::ofstream(active / "appstream.xml")
        << "<?xml version=\"1.0\"?>\n<components origin=\"" << remote << "\">" << components
        << "</components>\n";
  }

  // A file below the base directory, parents created.
  void Put(const std::string& rel, const std::string& content) const {
    const auto path = Base() / rel;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << content;
  }

  const std::filesystem::path& dir() const { return dir_; }

 private:
  void Save(const std::string& name, const std::string& value) {
    const char* old = getenv(name.c_str());
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    setenv(name.c_str(), value.c_str(), 1);
  }

  std::filesystem::path dir_;
  int answers_ = 0;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace vendaro::flatpak::testing
