// Changes killed at each of their steps: after a restart the app that is listed has its file
// and its entry, and can be started, and no file of the backend is left that nothing lists.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>

#include "internal/adapter/appimage/versions_fixture_test.hpp"
#include "internal/platform/on_exit.hpp"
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
using ::testing::IsEmpty;

class SwapCrashTest : public testing::VersionsTest {
 protected:
  // Runs change on a fresh backend in a child process that kills itself with SIGKILL once
  // the swap has done step; whether it got there.
  bool KilledAt(const std::string& step, const std::function<platform::Status(Adapter&)>& change,
                int64_t kept = 2) {
    const pid_t child = ::fork();
    if (child == 0) {
      auto db = storage::Open(fs::Join(root_, "state.db"));
      if (!db) ::_exit(3);
      auto backend = New("user", emitter_, *db, "", kept, "replace", nullptr, providers_);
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

  // Every file and link in the AppImages directory (archive and exports included) and in the
  // bin directory is one that a row or an archived version lists; no change is left pending.
  void ExpectNothingUnlisted() {
    std::set<std::string> listed;
    const auto rows = backend_->listInstalledFull().value();
    for (const auto& row : rows) {
      listed.insert(row.appimagePath);
      listed.insert(row.desktopFile);
      listed.insert(row.iconPaths.begin(), row.iconPaths.end());
      listed.insert(row.binSymlink);
    }
    const auto versions = db_->Query("SELECT path FROM appimage_versions").value();
    for (const auto& r : versions) {
      listed.insert(r[0].Text());
    }
    for (const std::string& dir : {AppsDir(), backend_->paths().binDir}) {
      if (!Exists(dir)) continue;
      // An archive directory may lie elsewhere, behind a link.
      for (const auto& e : std::filesystem::recursive_directory_iterator(
               dir, std::filesystem::directory_options::follow_directory_symlink)) {
        if (e.is_directory() && (!e.is_symlink() || e.path().filename() == ".versions")) continue;
        EXPECT_TRUE(listed.contains(e.path().string())) << "unlisted: " << e.path();
      }
    }
    EXPECT_THAT(db_->Query("SELECT path FROM appimage_pending").value(), IsEmpty());
  }

  // Removes every installation and archived version, on a backend of this process.
  void StartEmpty() {
    Build(2, "replace", providers_);
    const auto rows = backend_->listInstalledFull().value();
    for (const auto& row : rows) {
      ASSERT_TRUE(backend_->Uninstall(Bg(), "op", row.name));
    }
    ASSERT_TRUE(db_->Exec("DELETE FROM appimage_versions"));
    ASSERT_TRUE(fs::RemoveAll(fs::Join(AppsDir(), ".versions/Tool")));
  }

  // Tool installed at 1 is replaced by 2 in a process killed at each step of the swap.
  void ReplaceKilledAtEachStep() {
    const char* steps[] = {"archive placed", "archived",  "entry",  "icons", "row",
                           "renamed",        "committed", "cleaned"};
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
      ExpectNothingUnlisted();
    }
  }

  // Tool at 2 rolled back to 1 in a process killed at each step of the rollback.
  void RollbackKilledAtEachStep() {
    const char* steps[] = {"archive placed", "archived",  "entry",   "icons",   "row",
                           "renamed",        "committed", "cleaned", "unlisted"};
    for (const char* step : steps) {
      SCOPED_TRACE(step);
      InstallOneThenTwo();
      EXPECT_TRUE(KilledAt(step, [](Adapter& b) { return b.Rollback(Bg(), "Tool", ""); }))
          << "the rollback never reached the step";
      ExpectWholeAfterRestart();
      ExpectNothingUnlisted();
    }
  }

  // Tool installed at 1 and then replaced by 2, so that 1 is archived.
  void InstallOneThenTwo() {
    StartEmpty();
    ASSERT_TRUE(backend_->Install(Bg(), "op", Put("1"))) << "install failed";
    ASSERT_TRUE(backend_->Install(Bg(), "op", Put("2"))) << "install failed";
    backend_.reset();
  }
};

TEST_F(SwapCrashTest, AKillAtAnyStepLeavesTheAppWhole) { ReplaceKilledAtEachStep(); }

TEST_F(SwapCrashTest, ARollbackKilledAtAnyStepLeavesTheAppAndItsArchiveWhole) {
  RollbackKilledAtEachStep();
}

// An archive on another file system takes copies instead of second links: a kill at any step
// still leaves every archived file listed and whole.
TEST_F(SwapCrashTest, AnArchiveOnAnotherFileSystemSurvivesAKillAtAnyStep) {
  auto other = fs::MkdirTemp("/dev/shm", "appimage-archive-");
  if (!other) GTEST_SKIP() << "no second file system at /dev/shm";
  const platform::OnExit remove([&] { (void)fs::RemoveAll(*other); });
  struct stat here, there;
  ASSERT_TRUE(fs::MkdirAll(AppsDir(), 0755));
  ASSERT_EQ(::stat(AppsDir().c_str(), &here), 0);
  ASSERT_EQ(::stat(other->c_str(), &there), 0);
  if (here.st_dev == there.st_dev) GTEST_SKIP() << "/dev/shm is on the same file system";
  ASSERT_EQ(::symlink(other->c_str(), fs::Join(AppsDir(), ".versions").c_str()), 0);
  ReplaceKilledAtEachStep();
  RollbackKilledAtEachStep();
}

// A first install killed before its commit leaves nothing behind; killed after it, the app.
// An image without a desktop entry gets a bin link instead of the entry and icons.
TEST_F(SwapCrashTest, AFirstInstallKilledAtAnyStepLeavesNothingOrTheWholeApp) {
  struct step {
    const char* name;
    bool with_entry;
    bool listed;
  };
  const step steps[] = {
      {"entry", true, false},   {"icons", true, false},    {"row", true, false},
      {"renamed", true, false}, {"committed", true, true}, {"cleaned", true, true},
      {"link", false, false},   {"renamed", false, false}, {"committed", false, true}};
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.name) + (s.with_entry ? "" : " (no entry)"));
    StartEmpty();
    const std::string url = s.with_entry
                                ? Put("1")
                                : Serve("/bare" + std::to_string(++serial_) + "/Tool.AppImage",
                                        Image({{"AppRun", "x"}}));
    backend_.reset();
    EXPECT_TRUE(KilledAt(s.name, [&](Adapter& b) { return b.Install(Bg(), "op", url); }))
        << "the install never reached the step";
    Build(2, "replace", providers_);
    auto row = backend_->lookupInstalledFull("Tool");
    EXPECT_EQ(bool(row), s.listed);
    if (row) {
      EXPECT_TRUE(imageTree::open(row->appimagePath)) << "no image";
      EXPECT_EQ(s.with_entry, Exists(row->desktopFile));
      EXPECT_EQ(s.with_entry, row->binSymlink.empty());
      if (!s.with_entry) {
        EXPECT_TRUE(Exists(row->binSymlink));
      }
    }
    ExpectNothingUnlisted();
  }
}

// Pruning killed between a version's row and its file: the file goes at the next start.
TEST_F(SwapCrashTest, APruneKilledAfterTheRowLeavesNoUnlistedFile) {
  StartEmpty();
  Build(1, "replace", providers_);
  ASSERT_TRUE(backend_->Install(Bg(), "op", Put("1")));
  ASSERT_TRUE(backend_->Install(Bg(), "op", Put("2")));
  const std::string v3 = Put("3");
  backend_.reset();
  EXPECT_TRUE(KilledAt(
      "pruned", [&](Adapter& b) { return b.Install(Bg(), "op", v3); }, 1))
      << "the prune never reached the step";
  Build(1, "replace", providers_);
  EXPECT_EQ(backend_->lookupInstalledFull("Tool").value().version, "3");
  const auto versions = backend_->ListVersions(Bg(), "Tool").value();
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].Version, "2");
  ExpectNothingUnlisted();
}

// An uninstall killed once the row is gone: the next start removes the files.
TEST_F(SwapCrashTest, AnUninstallKilledAfterItsRowLeavesNoFilesBehind) {
  StartEmpty();
  ASSERT_TRUE(backend_->Install(Bg(), "op", Put("1")));
  const std::string cli = Serve("/CLI.AppImage", Image({{"AppRun", "x"}}));
  ASSERT_TRUE(backend_->Install(Bg(), "op", cli));
  backend_.reset();
  for (const char* name : {"Tool", "CLI"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(KilledAt("forgotten", [&](Adapter& b) { return b.Uninstall(Bg(), "op", name); }))
        << "the uninstall never reached the step";
    Build(2, "replace", providers_);
    EXPECT_FALSE(backend_->lookupInstalledFull(name));
    ExpectNothingUnlisted();
    backend_.reset();
  }
}

// What a killed change recorded is removed at the next start only while it is as the change
// left it: a file put in its place meanwhile stays.
TEST_F(SwapCrashTest, TheStartRemovesNoFileChangedSinceTheKill) {
  StartEmpty();
  const std::string url = Put("1");
  backend_.reset();
  EXPECT_TRUE(KilledAt("renamed", [&](Adapter& b) { return b.Install(Bg(), "op", url); }));
  const std::string image = fs::Join(AppsDir(), "Tool.AppImage");
  const std::string entry = fs::Join(AppsDir(), "exports/share/applications/Tool.desktop");
  const std::string icon = fs::Join(AppsDir(), "exports/share/icons/hicolor/32x32/apps/tool.png");
  ASSERT_TRUE(Exists(image) && Exists(entry) && Exists(icon));
  testing::Write(image, "another program", 0755);
  testing::Write(entry, "[Desktop Entry]\nName=Someone else's\n");
  Build(2, "replace", providers_);
  EXPECT_EQ(fs::ReadFile(image).value(), "another program");
  EXPECT_EQ(fs::ReadFile(entry).value(), "[Desktop Entry]\nName=Someone else's\n");
  EXPECT_FALSE(Exists(icon));  // unchanged: it goes
  EXPECT_THAT(db_->Query("SELECT path FROM appimage_pending").value(), IsEmpty());
}

}  // namespace
}  // namespace vendaro::appimage
