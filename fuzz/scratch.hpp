// A private scratch directory for the targets that hand their input to code reading files.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/platform/fs/fs.hpp"

namespace vendaro::fuzz {

// Made once per process below TMPDIR (or /tmp) and removed at exit.
inline const std::string& ScratchDir() {
  static const std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vendaro-fuzz-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    std::atexit([] { (void)platform::fs::RemoveAll(ScratchDir()); });
    return templ;
  }();
  return dir;
}

// Writes data to name in the scratch directory and returns the file's path. Plain writes,
// no sync: the file lives only for one input.
inline std::string WriteScratch(std::string_view name, std::string_view data) {
  const std::string path = ScratchDir() + "/" + std::string(name);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (!data.empty() && std::fwrite(data.data(), 1, data.size(), f) != data.size()) std::abort();
  if (std::fclose(f) != 0) std::abort();
  return path;
}

}  // namespace vendaro::fuzz
