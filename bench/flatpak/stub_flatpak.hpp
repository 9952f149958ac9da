// The scratch world of the Flatpak benchmarks: a fresh directory whose data/ is the user's
// data directory (XDG_DATA_HOME) and whose bin/flatpak, first on PATH, prints the file rows
// whatever it is asked. Removed with everything in it at the end.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace vendaro::bench {

struct StubFlatpak {
  std::filesystem::path dir;

  explicit StubFlatpak(const std::string& name) {
    std::string tmpl = "/tmp/vendaro-" + name + "-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl);
    dir = tmpl;
    std::filesystem::create_directories(dir / "bin");
    std::filesystem::create_directories(dir / "data");
    std::ofstream(Tool()) << "#!/bin/sh\nexec cat \"" << Rows().string() << "\"\n";
    std::filesystem::permissions(Tool(), std::filesystem::perms::owner_all);
    setenv("PATH", (dir.string() + "/bin:/usr/bin:/bin").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  }
  ~StubFlatpak() { std::filesystem::remove_all(dir); }
  StubFlatpak(const StubFlatpak&) = delete;
  StubFlatpak& operator=(const StubFlatpak&) = delete;

  // The rows the tool prints, one application a line.
  std::filesystem::path Rows() const { return dir / "rows"; }
  std::filesystem::path Tool() const { return dir / "bin/flatpak"; }
};

}  // namespace vendaro::bench
