// What stays installed when an install, reinstall, update or rollback fails midway, and what
// keeps operations on one name apart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "internal/adapter/appimage/versions_fixture_test.hpp"
#include "internal/testkit/bound.hpp"
#include "pkg/vendaroapi/errors.hpp"

namespace vendaro::appimage {
namespace {

namespace fs = platform::fs;
using testing::Bg;
using ::testing::ElementsAre;
using testing::ErrText;
using testing::Exists;
using ::testing::HasSubstr;
using testing::VersionsTest;

class LifecycleTest : public VersionsTest {
 protected:
  // The next write of an appimages row fails, as on a full disk.
  void FailRowWrites() {
    ASSERT_TRUE(db_->Exec(
        "CREATE TRIGGER refuse_rows BEFORE INSERT ON appimages BEGIN SELECT RAISE(ABORT, 'disk "
        "full'); END"));
  }
  void AllowRowWrites() { ASSERT_TRUE(db_->Exec("DROP TRIGGER IF EXISTS refuse_rows")); }
  void Unserve(const std::string& url) {
    std::lock_guard lock(mu_);
    files_.erase(url.substr(server_->URL().size()));
  }
  void Reserve(const std::string& url, const std::string& body) {
    Serve(url.substr(server_->URL().size()), body);
  }

  // Whether someone comes to wait for the name (within the bound).
  bool SomeoneWaitsFor(const std::string& name) {
    const auto bound = std::chrono::steady_clock::now() + testkit::Bound(testkit::kBound);
    while (backend_->waitingFor(name) == 0 && std::chrono::steady_clock::now() < bound) {
      std::this_thread::yield();
    }
    return backend_->waitingFor(name) > 0;
  }

  // Tool is installed at version 1 and then reinstalled on a thread of its own, which hangs
  // in the download until FinishReinstall.
  void StartHangingReinstall() {
    const std::string url = Put("1");
    ASSERT_TRUE(backend_->Install(Bg(), "op", url));
    reinstall_path_ = url.substr(server_->URL().size());
    Gate(reinstall_path_);
    reinstall_ =
        std::thread([this] { reinstall_status_ = backend_->Reinstall(Bg(), "re", "Tool"); });
    ASSERT_TRUE(Arrived(reinstall_path_));
  }
  platform::Status FinishReinstall() {
    Open(reinstall_path_);
    reinstall_.join();
    return reinstall_status_;
  }
  void TearDown() override {
    if (reinstall_.joinable()) (void)FinishReinstall();
    VersionsTest::TearDown();
  }

 private:
  std::string reinstall_path_;
  std::thread reinstall_;
  platform::Status reinstall_status_ = platform::Ok();
};

TEST_F(LifecycleTest, AFailureMidwayLeavesTheInstallationAsItWas) {
  auto replace = Mode("replace");
  ASSERT_TRUE(replace->Install(Bg(), "op", Put("0")));
  const std::string v1 = Put("1");
  ASSERT_TRUE(replace->Install(Bg(), "op", v1));
  ASSERT_THAT(Archived(), ElementsAre("0"));
  const std::string archive = fs::Join(AppsDir(), ".versions/Tool/0.AppImage");
  const std::string gone = server_->URL() + "/gone/Tool.AppImage";
  const std::string junk = Serve("/junk/Tool.AppImage", "not an AppImage");
  const std::string v2 = Put("2");
  const std::string cfg = R"({"provider":"static","url":"tool"})";

  struct Case {
    std::string what;
    std::function<platform::Status()> run;
    std::string want;
    std::function<void()> before = [] {};
    std::function<void()> after = [] {};
  };
  const Case cases[] = {
      {"replace from a URL that answers 404", [&] { return replace->Install(Bg(), "op", gone); },
       "status 404"},
      {"replace with a file that is no AppImage",
       [&] { return replace->Install(Bg(), "op", junk); }, "appimage-extract"},
      {"replace whose row cannot be written", [&] { return replace->Install(Bg(), "op", v2); },
       "insert row", [&] { FailRowWrites(); }, [&] { AllowRowWrites(); }},
      {"reinstall whose source answers 404", [&] { return replace->Reinstall(Bg(), "re", "Tool"); },
       "status 404", [&] { Unserve(v1); }, [&] { Reserve(v1, bodies_["1"]); }},
      {"reinstall whose source is no AppImage",
       [&] { return replace->Reinstall(Bg(), "re", "Tool"); }, "appimage-extract",
       [&] { Reserve(v1, "junk"); }, [&] { Reserve(v1, bodies_["1"]); }},
      {"reinstall whose row cannot be written",
       [&] { return replace->Reinstall(Bg(), "re", "Tool"); }, "insert row",
       [&] { FailRowWrites(); }, [&] { AllowRowWrites(); }},
      {"update to a URL that answers 404", [&] { return replace->ApplyUpdate(Bg(), "up", "Tool"); },
       "status 404",
       [&] {
         ASSERT_TRUE(replace->SetUpdateSource(Bg(), "Tool", cfg));
         providers_->answers[cfg] = {Release{gone, "", "2"}, true};
       }},
      {"update to a file that is no AppImage",
       [&] { return replace->ApplyUpdate(Bg(), "up", "Tool"); }, "appimage-extract",
       [&] {
         providers_->answers[cfg] = {Release{junk, "", "2"}, true};
       }},
      {"update whose row cannot be written",
       [&] { return replace->ApplyUpdate(Bg(), "up", "Tool"); }, "insert row",
       [&] {
         providers_->answers[cfg] = {Release{v2, "", "2"}, true};
         FailRowWrites();
       },
       [&] { AllowRowWrites(); }},
      {"rollback whose row cannot be written", [&] { return replace->Rollback(Bg(), "Tool", "0"); },
       "insert row", [&] { FailRowWrites(); }, [&] { AllowRowWrites(); }},
      {"rollback to a damaged archive", [&] { return replace->Rollback(Bg(), "Tool", "0"); },
       "appimage-extract", [&] { ASSERT_TRUE(fs::WriteFileAtomic(archive, "damaged", 0755)); },
       [&] { ASSERT_TRUE(fs::WriteFileAtomic(archive, bodies_["0"], 0755)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.before();
    EXPECT_THAT(ErrText(c.run()), HasSubstr(c.want));
    c.after();
    ExpectLaunchable("1");
    EXPECT_THAT(Archived(), ElementsAre("0"));
    EXPECT_EQ(fs::ReadFile(archive).value(), bodies_["0"]);
    ExpectNoLeftovers();
  }
  // Nothing of the failed attempts blocks the next ones.
  ASSERT_TRUE(replace->Rollback(Bg(), "Tool", "0"));
  ExpectLaunchable("0");
  EXPECT_THAT(Archived(), ElementsAre("1"));
}

// The transaction fails after the file was renamed into place, as a failed commit does: the
// installation it replaced is back, byte for byte, and a new name leaves nothing.
TEST_F(LifecycleTest, ACommitFailingAfterTheRenameLeavesTheInstallationAsItWas) {
  auto replace = Mode("replace");
  ASSERT_TRUE(replace->Install(Bg(), "op", Put("0")));
  ASSERT_TRUE(replace->Install(Bg(), "op", Put("1")));
  replace->swapStep_ = [](std::string_view step) -> platform::Status {
    if (step == "renamed") return platform::Fail(platform::Error("disk full at commit"));
    return platform::Ok();
  };
  EXPECT_THAT(ErrText(replace->Install(Bg(), "op", Put("2"))), HasSubstr("disk full at commit"));
  ExpectLaunchable("1");
  EXPECT_THAT(Archived(), ElementsAre("0"));
  ExpectNoLeftovers();

  const std::string other = Serve("/Other-1.0.AppImage", Image({{"AppRun", "x"}}));
  EXPECT_THAT(ErrText(replace->Install(Bg(), "op", other)), HasSubstr("disk full at commit"));
  EXPECT_FALSE(replace->lookupInstalledFull("Other"));
  EXPECT_FALSE(Exists(fs::Join(AppsDir(), "Other.AppImage")));
  ExpectNoLeftovers();
}

TEST_F(LifecycleTest, ArchivesOfOneVersionTextNeverReplaceEachOther) {
  auto replace = Mode("replace", 3);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(replace->Install(Bg(), "op", Put("1.0")));
  const auto versions = replace->ListVersions(Bg(), "Tool").value();
  ASSERT_EQ(versions.size(), 3u);
  std::set<std::string> paths;
  for (const auto& v : versions) {
    EXPECT_TRUE(Exists(v.Path)) << v.Path;
    paths.insert(v.Path);
  }
  EXPECT_EQ(paths.size(), 3u);
  ExpectLaunchable("1.0");
}

TEST_F(LifecycleTest, ArchivesOfOneSecondKeepTheirOrder) {
  auto replace = Mode("replace", 2);
  // Every archive of one and the same second, whatever the clock did meanwhile.
  auto same_second = [&] {
    ASSERT_TRUE(db_->Exec("UPDATE appimage_versions SET archived_at = '2026-01-01T00:00:00Z'"));
  };
  for (int v = 1; v <= 4; ++v) {
    ASSERT_TRUE(replace->Install(Bg(), "op", Put(std::to_string(v))));
    same_second();
  }
  EXPECT_THAT(Archived(), ElementsAre("3", "2"));
  ASSERT_TRUE(replace->Rollback(Bg(), "Tool", ""));
  same_second();
  ExpectLaunchable("3");
  EXPECT_THAT(Archived(), ElementsAre("4", "2"));
}

TEST_F(LifecycleTest, ConflictsAreCheckedUnderTheCatalogueId) {
  const std::string v1 = Put("1");
  CatalogEntry("Tool", v1, "");
  ASSERT_TRUE(backend_->Install(Bg(), "op", "Tool"));
  const size_t requests = server_->Requests().size();
  for (const char* ref : {"tool", "TOOL"}) {
    auto st = backend_->Install(Bg(), "op", ref);
    ASSERT_FALSE(st) << ref;
    EXPECT_TRUE(platform::Is(st.error(), api::ErrPackageAlreadyInstalled())) << ref;
  }
  EXPECT_EQ(server_->Requests().size(), requests);  // refused before any request
  ASSERT_TRUE(Mode("replace")->Install(Bg(), "op", "tool"));
  EXPECT_THAT(Archived(), ElementsAre("1"));
  ExpectLaunchable("1");

  // A name the catalogue lacks is checked as typed, and a replace of it changes nothing.
  ASSERT_TRUE(backend_->Install(Bg(), "op", Serve("/Zed.AppImage", Image({{"AppRun", "z"}}))));
  EXPECT_TRUE(platform::Is(backend_->Install(Bg(), "op", "Zed").error(),
                           api::ErrPackageAlreadyInstalled()));
  EXPECT_TRUE(
      platform::Is(Mode("replace")->Install(Bg(), "op", "Zed").error(), api::ErrPackageNotFound()));
  auto zed = backend_->lookupInstalledFull("Zed");
  ASSERT_TRUE(zed);
  EXPECT_TRUE(Exists(zed->appimagePath));
}

TEST_F(LifecycleTest, OneNameAtATimeAndAHangHoldsNoOtherName) {
  ASSERT_TRUE(backend_->Install(Bg(), "op", Serve("/Other.AppImage", Image({{"AppRun", "o"}}))));
  const std::string url = Put("1");
  const std::string path = url.substr(server_->URL().size());
  Gate(path);
  platform::Status first = platform::Ok();
  platform::Status second = platform::Ok();
  std::thread a([&] { first = backend_->Install(Bg(), "a", url); });
  ASSERT_TRUE(Arrived(path));
  std::thread b([&] { second = backend_->Install(Bg(), "b", url); });
  // While the first install hangs in its download, the second waits for the name and
  // another name is free.
  ASSERT_TRUE(SomeoneWaitsFor("Tool"));
  EXPECT_EQ(backend_->waitingFor("Tool"), 1u);
  EXPECT_TRUE(backend_->Uninstall(Bg(), "rm", "Other"));
  Open(path);
  a.join();
  b.join();
  EXPECT_TRUE(first) << ErrText(first);
  ASSERT_FALSE(second);
  EXPECT_TRUE(platform::Is(second.error(), api::ErrPackageAlreadyInstalled()));
  ExpectLaunchable("1");
}

TEST_F(LifecycleTest, CleanLeavesANameAnOperationHolds) {
  StartHangingReinstall();
  // As the file is away for a moment while an installation is swapped.
  ASSERT_TRUE(fs::Remove(fs::Join(AppsDir(), "Tool.AppImage")));
  ASSERT_TRUE(backend_->Clean(Bg()));
  EXPECT_TRUE(backend_->lookupInstalledFull("Tool"));
  auto reinstall = FinishReinstall();
  EXPECT_TRUE(reinstall) << ErrText(reinstall);
  ExpectLaunchable("1");
}

// An update source set or cleared while the name is being reinstalled waits for the
// reinstall, which writes the row anew, and then holds.
TEST_F(LifecycleTest, AnUpdateSourceSetDuringAReinstallIsKept) {
  const std::string cfg = R"({"provider":"static","url":"tool"})";
  struct Case {
    std::string what;
    std::function<platform::Status()> change;
    std::string want;  // the update configuration afterwards
  };
  const Case cases[] = {
      {"set", [&] { return backend_->SetUpdateSource(Bg(), "Tool", cfg); }, cfg},
      {"clear", [&] { return backend_->ClearUpdateSource(Bg(), "Tool"); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (backend_->lookupInstalledFull("Tool")) {
      ASSERT_TRUE(backend_->Uninstall(Bg(), "rm", "Tool"));
    }
    StartHangingReinstall();
    platform::Status changed = platform::Ok();
    std::thread s([&] { changed = c.change(); });
    EXPECT_TRUE(SomeoneWaitsFor("Tool"));
    auto reinstall = FinishReinstall();
    s.join();
    EXPECT_TRUE(reinstall) << ErrText(reinstall);
    EXPECT_TRUE(changed) << ErrText(changed);
    EXPECT_EQ(backend_->lookupInstalledFull("Tool").value().updateConfig, c.want);
    ExpectLaunchable("1");
  }
}

TEST_F(LifecycleTest, BinLinksOfOthersAreLeftAlone) {
  const std::string bin = backend_->paths().binDir;
  const std::string cli = Serve("/CLI.AppImage", Image({{"AppRun", "c"}}));
  const std::string link = fs::Join(bin, "cli");
  auto target = [&] {
    char buf[4096];
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
  };
  // A program of that name that is not ours keeps its link, and the row records none.
  ASSERT_TRUE(fs::MkdirAll(bin, 0755));
  ASSERT_EQ(::symlink("/usr/bin/true", link.c_str()), 0);
  ASSERT_TRUE(backend_->Install(Bg(), "op", cli));
  EXPECT_EQ(target(), "/usr/bin/true");
  EXPECT_EQ(backend_->lookupInstalledFull("CLI").value().binSymlink, "");
  ASSERT_TRUE(backend_->Uninstall(Bg(), "rm", "CLI"));
  EXPECT_EQ(target(), "/usr/bin/true");

  // A stale link of ours is replaced; one repointed by someone else outlives the uninstall.
  ASSERT_TRUE(fs::Remove(link));
  ASSERT_EQ(::symlink(fs::Join(AppsDir(), "Old.AppImage").c_str(), link.c_str()), 0);
  ASSERT_TRUE(backend_->Install(Bg(), "op", cli));
  EXPECT_EQ(target(), fs::Join(AppsDir(), "CLI.AppImage"));
  EXPECT_EQ(backend_->lookupInstalledFull("CLI").value().binSymlink, link);
  ASSERT_TRUE(fs::Remove(link));
  ASSERT_EQ(::symlink("/usr/bin/false", link.c_str()), 0);
  ASSERT_TRUE(backend_->Uninstall(Bg(), "rm", "CLI"));
  EXPECT_EQ(target(), "/usr/bin/false");
}

// The installed file is removed only while it is the file that was installed: one put at its
// path since, or changed there, stays when the app moves to another path or is removed.
TEST_F(LifecycleTest, OnlyTheInstalledFileItselfIsRemoved) {
  struct change {
    const char* what;
    std::function<void(const std::string&)> apply;
    bool removed;
  };
  const change changes[] = {
      {"untouched", [](const std::string&) {}, true},
      {"another file put in its place",
       [](const std::string& p) { testing::Write(p, "another program", 0755); }, false},
      {"changed in place", [](const std::string& p) { std::ofstream(p, std::ios::app) << "x"; },
       false},
  };
  const std::string elsewhere = fs::Join(root_, "elsewhere");
  const std::string old_path = fs::Join(elsewhere, "Tool.AppImage");
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    // Installed under another storage directory, then replaced under the default one.
    auto before = New("user", emitter_, db_, elsewhere, 2, "replace", nullptr, providers_).value();
    ASSERT_TRUE(before->Install(Bg(), "op", Put("1")));
    c.apply(old_path);
    const std::string old_body = fs::ReadFile(old_path).value();
    ASSERT_TRUE(Mode("replace")->Install(Bg(), "op", Put("2")));
    ExpectLaunchable("2");
    EXPECT_EQ(Exists(old_path), !c.removed);
    if (!c.removed) {
      EXPECT_EQ(fs::ReadFile(old_path).value_or(""), old_body);
    }

    const std::string path = backend_->lookupInstalledFull("Tool").value().appimagePath;
    c.apply(path);
    const std::string body = fs::ReadFile(path).value();
    ASSERT_TRUE(backend_->Uninstall(Bg(), "op", "Tool"));
    EXPECT_FALSE(backend_->lookupInstalledFull("Tool"));
    EXPECT_EQ(Exists(path), !c.removed);
    if (!c.removed) {
      EXPECT_EQ(fs::ReadFile(path).value_or(""), body);
    }
    ASSERT_TRUE(fs::RemoveIfExists(old_path));
    ASSERT_TRUE(fs::RemoveIfExists(path));
  }
}

}  // namespace
}  // namespace vendaro::appimage
