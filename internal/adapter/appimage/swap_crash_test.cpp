// A replace killed at each step of its swap: after a restart the app that is listed has its
// file and its entry, and can be started.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "internal/adapter/appimage/versions_fixture_test.hpp"
#include "internal/testkit/bound.hpp"
#include "internal/testkit/child_wait.hpp"

namespace vendaro::appimage {
namespace {

namespace fs = platform::fs;
using ::testing::AnyOf;
using testing::Bg;
using testing::ErrText;
using testing::Exists;
using ::testing::HasSubstr;

class SwapCrashTest : public testing::VersionsTest {
 protected:
  // Runs change on a fresh backend in a child process that kills itself with SIGKILL once
  // the swap has done step; whether it got there.
  bool KilledAt(const std::string& step, const std::function<platform::Status(Adapter&)>& change) {
    const pid_t child = ::fork();
    if (child == 0) {
      auto db = storage::Open(fs::Join(root_, "state.db"));
      if (!db) ::_exit(3);
      auto backend = New("user", emitter_, *db, "", 2, "replace", nullptr, providers_);
      if (!backend) ::_exit(3);
      (*backend)->swapStep_ = [&](std::string_view done) {
        if (done == step) ::kill(::getpid(), SIGKILL);
        return platform::Ok();
      };
      ::_exit(change(**backend) ? 0 : 1);
    }
    const auto ended = testkit::WaitChild(child, testkit::Bound(testkit::kProcessBound));
    EXPECT_TRUE(ended.has_value()) << "the child did not end";
    const int status = ended.value_or(0);
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << "the change failed";
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }
  bool ReplaceKilledAt(const std::string& url, const std::string& step) {
    return KilledAt(step, [&](Adapter& b) { return b.Install(Bg(), "op", url); });
  }

  // After a restart: the app that is listed has its file and its entry, and can be started;
  // whatever the archive lists is there.
  void ExpectWholeAfterRestart() {
    Build(2, "replace", providers_);
    auto row = backend_->lookupInstalledFull("Tool");
    ASSERT_TRUE(row) << ErrText(row);
    struct stat st;
    ASSERT_EQ(::stat(row->appimagePath.c_str(), &st), 0) << row->appimagePath;
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_THAT(fs::ReadFile(row->appimagePath).value(), AnyOf(bodies_["1"], bodies_["2"]));
    EXPECT_TRUE(imageTree::open(row->appimagePath)) << "no image";
    auto entry = fs::ReadFile(row->desktopFile);
    ASSERT_TRUE(entry) << row->desktopFile;
    EXPECT_THAT(*entry, HasSubstr("Exec=env DESKTOPINTEGRATION=1 " + row->appimagePath));
    for (const auto& icon : row->iconPaths) EXPECT_TRUE(Exists(icon)) << icon;
    const auto versions = backend_->ListVersions(Bg(), "Tool").value();
    for (const auto& v : versions) {
      EXPECT_TRUE(Exists(v.Path)) << v.Path;
    }
  }

  // Tool installed at 1 and then replaced by 2, so that 1 is archived.
  void InstallOneThenTwo() {
    Build(2, "replace", providers_);
    if (backend_->lookupInstalledFull("Tool")) {
      ASSERT_TRUE(backend_->Uninstall(Bg(), "op", "Tool"));
    }
    ASSERT_TRUE(db_->Exec("DELETE FROM appimage_versions"));
    ASSERT_TRUE(backend_->Install(Bg(), "op", Put("1"))) << "install failed";
    ASSERT_TRUE(backend_->Install(Bg(), "op", Put("2"))) << "install failed";
    backend_.reset();
  }
};

TEST_F(SwapCrashTest, AKillAtAnyStepLeavesTheAppWhole) {
  const char* steps[] = {"archived", "entry", "icons", "row", "renamed", "committed", "cleaned"};
  for (const char* step : steps) {
    SCOPED_TRACE(step);
    Build(2, "replace", providers_);
    if (backend_->lookupInstalledFull("Tool")) {
      ASSERT_TRUE(backend_->Uninstall(Bg(), "op", "Tool"));
    }
    ASSERT_TRUE(backend_->Install(Bg(), "op", Put("1"))) << "install failed";
    const std::string v2 = Put("2");
    backend_.reset();
    EXPECT_TRUE(ReplaceKilledAt(v2, step)) << "the swap never reached the step";
    // A restart: the backend starts on what the killed one left.
    ExpectWholeAfterRestart();
  }
}

TEST_F(SwapCrashTest, ARollbackKilledAtAnyStepLeavesTheAppAndItsArchiveWhole) {
  const char* steps[] = {"archived", "entry",     "icons",   "row",
                         "renamed",  "committed", "cleaned", "unlisted"};
  for (const char* step : steps) {
    SCOPED_TRACE(step);
    InstallOneThenTwo();
    EXPECT_TRUE(KilledAt(step, [](Adapter& b) { return b.Rollback(Bg(), "Tool", ""); }))
        << "the rollback never reached the step";
    ExpectWholeAfterRestart();
  }
}

}  // namespace
}  // namespace vendaro::appimage
