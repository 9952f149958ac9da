// A replace killed at each step of its swap: after a restart the app that is listed has its
// file and its entry, and can be started.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/adapter/appimage/versions_fixture_test.hpp"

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
  // Runs a replace of Tool by url in a child process that kills itself with SIGKILL once the
  // swap has done step; whether it got there.
  bool ReplaceKilledAt(const std::string& url, const std::string& step) {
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
      ::_exit((*backend)->Install(Bg(), "op", url) ? 0 : 1);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << "the install failed";
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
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
    // Whatever the archive lists is there.
    const auto versions = backend_->ListVersions(Bg(), "Tool").value();
    for (const auto& v : versions) {
      EXPECT_TRUE(Exists(v.Path)) << v.Path;
    }
  }
}

}  // namespace
}  // namespace vendaro::appimage
