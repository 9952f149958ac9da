/*
 * Implements the scratch helpers. TempDir makes a unique directory with mkdtemp from a prefix and
 * removes it recursively when destroyed. ScopedEnv saves a variable's old value before changing
 * it, and on destruction restores it or unsets it again. Background hands out one shared context.
 */
#include "internal/testkit/scratch.hpp"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace vendaro::testkit {

TempDir::TempDir(std::string_view prefix) {
  std::string tmpl =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp replaces the trailing six X characters in place, so tmpl becomes the path that was
  // created.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed: " + tmpl);
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Removal errors are only stored in ec, so the destructor does not throw.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Path(const std::string& rel) const {
  return (std::filesystem::path(path_) / rel).string();
}

std::string TempDir::Write(const std::string& rel, const std::string& data) const {
  const auto p = std::filesystem::path(path_) / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
  return p.string();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  // The old value is copied before setenv or unsetenv can change the storage getenv pointed to.
  if (const char* old = getenv(name_.c_str())) old_ = old;
  if (value)
    setenv(name_.c_str(), value->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    setenv(name_.c_str(), old_->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

const platform::Context& Background() {
  // Built on the first call and shared by every later one.
  static const platform::Context ctx = platform::Context::Background();
  return ctx;
}

}  // namespace vendaro::testkit
