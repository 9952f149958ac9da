// Fixture shared by the configuration tests: a fresh directory standing in for both the
// system directory and the user's configuration directory.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "internal/adapter/config/paths.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/json.hpp"

namespace vendaro::config {

// Each test gets its own temporary root, and both directories in dirs_ are placed under it.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = platform::fs::MkdirTemp("", "config-test-").value();
    dirs_.system = At("etc/velmora/vendaro");
    dirs_.user_config = At("home/.config");
  }
  // ASSERT_TRUE here fails the test if the temporary tree cannot be removed.
  void TearDown() override { ASSERT_TRUE(platform::fs::RemoveAll(root_)); }

  std::string At(std::string_view rel) const { return platform::fs::Join(root_, rel); }
  std::string System(std::string_view file) const { return platform::fs::Join(dirs_.system, file); }
  std::string User(std::string_view file) const {
    // Goes through UserDir, so the path matches where the loaders look for the user's files rather
    // than dirs_.user_config itself.
    return platform::fs::Join(UserDir(dirs_).value(), file);
  }
  static void Put(const std::string& path, std::string_view text) {
    ASSERT_TRUE(platform::fs::MkdirAll(platform::fs::Dir(path), 0755));
    ASSERT_TRUE(platform::fs::WriteFileAtomic(path, text, 0644));
  }
  static std::string Read(const std::string& path) {
    auto text = platform::fs::ReadFile(path);
    // A read failure comes back as bracketed error text, so a comparison shows the error instead
    // of stopping the test.
    return text ? *text : "<" + text.error().What() + ">";
  }
  static mode_t ModeOf(const std::string& path) {
    struct stat st;
    // A missing path gives mode 0, which Exists relies on; lstat reports a link itself, not its
    // target.
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
  static bool Exists(const std::string& path) { return ModeOf(path) != 0; }
  template <class R>
  static std::string JsonOf(const R& record) {
    return platform::EncodeJson(record);
  }

  std::string root_;
  Dirs dirs_;
};

}  // namespace vendaro::config
