// A temporary home, data directory and state database for one test, and the backend of the
// user scope built on them.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "internal/adapter/appimage/appimage.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/testkit/recording_emitter.hpp"
#include "internal/testkit/scratch.hpp"

namespace vendaro::appimage::testing {

namespace fs = platform::fs;

inline constexpr auto& Bg = testkit::Background;

template <class T>
std::string ErrText(const platform::Result<T>& r) {
  return r ? std::string("ok") : r.error().What();
}
inline std::string ErrText(const platform::Status& s) { return s ? "ok" : s.error().What(); }

inline bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

inline void Write(const std::string& path, const std::string& data, mode_t mode = 0644) {
  ASSERT_TRUE(fs::MkdirAll(fs::Dir(path), 0755));
  ASSERT_TRUE(fs::WriteFileAtomic(path, data, mode));
}

class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TMPDIR points into the test's own directory while it runs.
    static const std::string parent = [] {
      const char* t = ::getenv("TMPDIR");
      return std::string(t != nullptr && *t != '\0' ? t : "/tmp");
    }();
    root_ = fs::MkdirTemp(parent, "appimage-test-").value();
    home_ = fs::Join(root_, "home");
    ASSERT_TRUE(fs::MkdirAll(home_, 0755));
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", fs::Join(home_, "data").c_str(), 1);
    ::setenv("TMPDIR", root_.c_str(), 1);
    // The loopback servers are reached directly, whatever proxy the environment names.
    for (const char* proxy :
         {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::unsetenv(proxy);
    }
    auto db = storage::Open(fs::Join(root_, "state.db"));
    ASSERT_TRUE(db) << db.error().What();
    db_ = *db;
    ASSERT_TRUE(db_->Exec("PRAGMA synchronous=OFF"));  // no fsync per test row
    emitter_ = std::make_shared<testkit::RecordingEmitter>();
  }
  void TearDown() override {
    backend_.reset();
    (void)db_->Close();
    ASSERT_TRUE(fs::RemoveAll(root_));
  }

  std::shared_ptr<Adapter> Build(int64_t kept = 2, const std::string& conflict = "error",
                                 std::shared_ptr<UpdateProviders> providers = nullptr) {
    auto a = New("user", emitter_, db_, "", kept, conflict, nullptr, std::move(providers));
    EXPECT_TRUE(a) << a.error().What();
    backend_ = a ? *a : nullptr;
    return backend_;
  }

  std::string AppsDir() const { return fs::Join(home_, "data/AppImages"); }

  std::string root_;
  std::string home_;
  std::shared_ptr<storage::DB> db_;
  std::shared_ptr<testkit::RecordingEmitter> emitter_;
  std::shared_ptr<Adapter> backend_;
};

}  // namespace vendaro::appimage::testing
