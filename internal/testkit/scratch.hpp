// Scratch state for tests: a temporary directory removed with its contents, whole-file reads,
// an environment variable set (or unset) for the life of an object, and a context that never
// ends.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/context.hpp"

namespace vendaro::testkit {

// A fresh directory below the system's temporary directory, removed with all it holds.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "vendaro-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path()/rel as a string.
  std::string Path(const std::string& rel) const;
  // Writes data to path()/rel, creating the directories on the way; returns the full path.
  std::string Write(const std::string& rel, const std::string& data) const;

 private:
  std::string path_;
};

// The whole content of a file; empty when it is missing or cannot be read.
std::string ReadFile(const std::string& path);

// Sets an environment variable (unsets it for nullopt) and puts the old state back when
// the object ends.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A context without deadline or cancellation, shared by the tests of a program.
const platform::Context& Background();

}  // namespace vendaro::testkit
