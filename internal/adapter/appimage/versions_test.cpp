/*
 * Tests the AppImage adapter's archive of replaced versions, rollback, uninstall, clean,
 * reinstall, update sources and the texts of its errors. Each test installs the name Tool through
 * Put, which serves an image whose entry and payload carry the given version under a fresh URL, so
 * every install fetches distinct bytes. Mode builds a second adapter over the same database,
 * emitter and providers with a chosen conflict mode and kept count. Age overwrites archived_at
 * after an install, since ListVersions lists newest first and pruning drops the oldest. Results
 * are read back through lookups, the versions table, files under AppsDir and emitted signals.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "internal/adapter/appimage/versions_fixture_test.hpp"
#include "internal/platform/strings.hpp"
#include "pkg/vendaroapi/errors.hpp"

namespace vendaro::appimage {
namespace {

namespace fs = platform::fs;
using testing::Bg;
using ::testing::ElementsAre;
using testing::ErrText;
using testing::Exists;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using testing::VersionsTest;

// With the default kept count of 2, installs 2, 3 and 4 each archive the one before, and the
// fourth prunes the oldest, 1, so its file goes too.
TEST_F(VersionsTest, ReplacingArchivesAndPrunesToTheKeptCount) {
  auto replace = Mode("replace");
  for (int v = 1; v <= 4; ++v) {
    const std::string url = Put(std::to_string(v));
    ASSERT_TRUE(replace->Install(Bg(), "op", url)) << v;
    // Runs after the install that archived v-1, giving it day v-1: after install 4 the archived
    // days are 1, 2 and now, so 1 is the oldest and pruned, leaving 3 then 2.
    if (v > 1) Age(std::to_string(v - 1), v - 1);
  }
  EXPECT_THAT(Archived(), ElementsAre("3", "2"));
  EXPECT_EQ(InstalledVersion(), "4");
  const std::string dir = fs::Join(AppsDir(), ".versions/Tool");
  EXPECT_FALSE(Exists(fs::Join(dir, "1.AppImage")));
  auto versions = backend_->ListVersions(Bg(), "Tool").value();
  EXPECT_EQ(versions[0].Path, fs::Join(dir, "3.AppImage"));
  EXPECT_GT(versions[0].Size, 0);
  // versions[1] is 2, whose archived_at Age set to day 2 after install 3.
  EXPECT_EQ(versions[1].ArchivedAt.Unix(), platform::Time::FromCivil({2026, 1, 2, 0, 0, 0}).Unix());
  EXPECT_THAT(backend_->ListVersions(Bg(), "Other").value(), IsEmpty());
}

TEST_F(VersionsTest, RollbackRestoresAnArchivedVersionAndArchivesTheInstalledOne) {
  auto replace = Mode("replace");
  for (int v = 1; v <= 3; ++v) {
    ASSERT_TRUE(replace->Install(Bg(), "op", Put(std::to_string(v))));
    if (v > 1) Age(std::to_string(v - 1), v - 1);
  }
  ASSERT_THAT(Archived(), ElementsAre("2", "1"));
  // Restoring 1 takes it out of the archive and archives the installed 3, which leaves 3 and 2.
  ASSERT_TRUE(backend_->Rollback(Bg(), "Tool", "1")) << "";
  EXPECT_EQ(InstalledVersion(), "1");
  EXPECT_EQ(fs::ReadFile(fs::Join(AppsDir(), "Tool.AppImage")).value(),
            fs::ReadFile(fs::Join(root_, "images/i1.AppImage")).value());
  EXPECT_THAT(Archived(), ElementsAre("3", "2"));
  auto sig = emitter_->SignalsFor("rollback-Tool");
  ASSERT_FALSE(sig.empty());
  EXPECT_EQ(sig.back().status, "installed Tool");

  // Fixing 3's time keeps it the newest archive, so the empty version below picks 3 over 2 (day
  // 2).
  Age("3", 3);
  ASSERT_TRUE(backend_->Rollback(Bg(), "Tool", ""));  // the newest
  EXPECT_EQ(InstalledVersion(), "3");

  EXPECT_EQ(ErrText(backend_->Rollback(Bg(), "Tool", "9")), "version 9 not archived for Tool");
  EXPECT_TRUE(
      platform::Is(backend_->Rollback(Bg(), "Nope", "").error(), api::ErrPackageNotFound()));
  // With every row gone nothing counts as archived, even though the archive files still lie in the
  // versions directory.
  ASSERT_TRUE(db_->Exec("DELETE FROM appimage_versions"));
  EXPECT_EQ(ErrText(backend_->Rollback(Bg(), "Tool", "")), "no archived versions for Tool");
}

// When the versions table cannot be asked or written, the update fails before anything
// changes: the installed version stays in place and runs, and no archived file is left
// that nothing lists.
TEST_F(VersionsTest, AVersionsTableThatFailsLeavesTheInstalledVersionInPlace) {
  auto replace = Mode("replace");
  ASSERT_TRUE(replace->Install(Bg(), "op", Put("1")));
  // First a trigger makes every insert into the table fail, then the trigger and the table itself
  // are dropped so that even reading fails; the trigger must go before its table.
  const std::string breakages[] = {
      "CREATE TRIGGER refuse BEFORE INSERT ON appimage_versions "
      "BEGIN SELECT RAISE(FAIL, 'disk full'); END",
      "DROP TRIGGER refuse; DROP TABLE appimage_versions",
  };
  for (const std::string& breakage : breakages) {
    SCOPED_TRACE(breakage);
    ASSERT_TRUE(db_->Exec(breakage));
    // Each round serves version 2 under a new URL, so the install really tries to replace 1.
    EXPECT_FALSE(replace->Install(Bg(), "op", Put("2")));
    EXPECT_EQ(InstalledVersion(), "1");
    const std::string installed = fs::Join(AppsDir(), "Tool.AppImage");
    EXPECT_EQ(fs::ReadFile(installed).value(),
              fs::ReadFile(fs::Join(root_, "images/i1.AppImage")).value());
    EXPECT_EQ(access(installed.c_str(), X_OK), 0);
    const std::string dir = fs::Join(AppsDir(), ".versions/Tool");
    // Archiving 1 must not leave a file in the versions directory once the table write failed.
    EXPECT_TRUE(!Exists(dir) || std::filesystem::is_empty(dir));
  }
}

TEST_F(VersionsTest, VersionTextsThatCannotNameAFileBecomeTimeStamps) {
  auto replace = Mode("replace");
  // A slash cannot stand in a file name, so when 1.0 replaces this version it is archived under a
  // time stamp of eight digits, a dash and six digits.
  ASSERT_TRUE(replace->Install(Bg(), "op", Put("1.2/3")));
  ASSERT_TRUE(replace->Install(Bg(), "op", Put("1.0")));
  // Installing 1.0 over 1.0 archives the installed one under its own version, giving one stamp and
  // one 1.0.
  ASSERT_TRUE(replace->Install(Bg(), "op", Put("1.0")));
  auto archived = Archived();
  ASSERT_EQ(archived.size(), 2u);
  for (const auto& v : archived) {
    EXPECT_TRUE(v == "1.0" || RE2::FullMatch(v, R"(\d{8}-\d{6})")) << v;
  }
  // Restoring 1.0 over an installed 1.0 keeps both: the installed one under a time stamp.
  ASSERT_TRUE(replace->Rollback(Bg(), "Tool", "1.0"));
  EXPECT_EQ(InstalledVersion(), "1.0");
  // Two stamps taken in the same second may differ only by the numeric suffix this pattern allows.
  for (const auto& v : Archived()) EXPECT_TRUE(RE2::FullMatch(v, R"(\d{8}-\d{6}(-\d+)?)")) << v;
  EXPECT_FALSE(Exists(fs::Join(AppsDir(), ".versions/Tool/1.0.AppImage")));
  EXPECT_EQ(ErrText(replace->Rollback(Bg(), "Tool", "1.0")), "version 1.0 not archived for Tool");
}

// Version texts from an image's entry that are no plain file name, or too long for one: the
// installed version is still archived, under the archiving time, and the replacement goes on.
TEST_F(VersionsTest, VersionTextsNoFileCanHoldBecomeTimeStamps) {
  auto replace = Mode("replace");
  // Three texts: 300 characters, longer than one file name may be; one with a control character;
  // and one that begins with a dot.
  for (const std::string& odd :
       {std::string(300, '9'), std::string("1.0\x1b[2J"), std::string(".hidden")}) {
    SCOPED_TRACE(odd.substr(0, 20));
    ASSERT_TRUE(replace->Install(Bg(), "op", Put(odd)));
    ASSERT_TRUE(replace->Install(Bg(), "op", Put("2.0"))) << "the replacement failed";
    EXPECT_EQ(InstalledVersion(), "2.0");
    const auto archived = Archived();
    EXPECT_FALSE(archived.empty());
    for (const auto& v : archived) {
      EXPECT_TRUE(v == "2.0" || RE2::FullMatch(v, R"(\d{8}-\d{6}(-\d+)?)")) << v;
    }
    // Uninstalling between cases makes the next odd version a fresh install rather than a
    // replacement of 2.0.
    ASSERT_TRUE(replace->Uninstall(Bg(), "rm", "Tool"));
  }
}

TEST_F(VersionsTest, ArchivingOffRemovesInsteadAndRollbackChecksTheFile) {
  // A kept count of 0 removes the replaced version instead of archiving it, so nothing is listed
  // afterwards.
  auto off = Mode("replace", 0);
  ASSERT_TRUE(off->Install(Bg(), "op", Put("1")));
  ASSERT_TRUE(off->Install(Bg(), "op", Put("2")));
  EXPECT_THAT(Archived(), IsEmpty());
  EXPECT_EQ(InstalledVersion(), "2");

  // An adapter over the same database with the default count archives 2 when 3 replaces it.
  auto keep = Mode("replace");
  ASSERT_TRUE(keep->Install(Bg(), "op", Put("3")));
  const auto v = keep->ListVersions(Bg(), "Tool").value();
  ASSERT_EQ(v.size(), 1u);
  // The row stays while its file is gone, so Rollback checks the disk and names the missing path.
  ASSERT_TRUE(fs::Remove(v[0].Path));
  EXPECT_EQ(ErrText(keep->Rollback(Bg(), "Tool", "2")), "archive missing on disk: " + v[0].Path);
}

TEST_F(VersionsTest, UninstallCleanAndReinstall) {
  const std::string url = Put("1");
  ASSERT_TRUE(backend_->Install(Bg(), "op", url));
  auto row = backend_->lookupInstalledFull("Tool").value();
  ASSERT_TRUE(backend_->Uninstall(Bg(), "rm", "Tool"));
  EXPECT_EQ(emitter_->SignalsFor("rm")[0].status, "removing files for Tool");
  EXPECT_FALSE(Exists(row.appimagePath));
  EXPECT_FALSE(Exists(row.desktopFile));
  EXPECT_FALSE(Exists(row.iconPaths.at(0)));
  // A second uninstall finds no row and fails with the not-found error.
  EXPECT_TRUE(
      platform::Is(backend_->Uninstall(Bg(), "rm", "Tool").error(), api::ErrPackageNotFound()));

  // Clean: a file deleted by hand loses its row, entry and icons; its link stays.
  const std::string cli = Serve("/CLI.AppImage", Image({{"AppRun", "x"}}));
  ASSERT_TRUE(backend_->Install(Bg(), "op", cli));
  ASSERT_TRUE(backend_->Install(Bg(), "op", url));
  auto cli_row = backend_->lookupInstalledFull("CLI").value();
  row = backend_->lookupInstalledFull("Tool").value();
  ASSERT_TRUE(fs::Remove(cli_row.appimagePath));
  // Clean drops only the row whose image file no longer exists; Tool's file is still there, so
  // Tool keeps its row.
  ASSERT_TRUE(backend_->Clean(Bg()));
  EXPECT_FALSE(backend_->lookupInstalledFull("CLI"));
  EXPECT_TRUE(Exists(cli_row.binSymlink));
  EXPECT_TRUE(backend_->lookupInstalledFull("Tool"));

  // Reinstall installs again the same version 1, so the checks below expect an installed, runnable
  // image and no archive.
  ASSERT_TRUE(backend_->Reinstall(Bg(), "re", "Tool"));
  EXPECT_EQ(InstalledVersion(), "1");
  ExpectLaunchable("1");
  EXPECT_THAT(Archived(), ::testing::IsEmpty());  // a reinstall archives nothing
  EXPECT_FALSE(Exists(fs::Join(AppsDir(), ".versions/Tool")));
  EXPECT_EQ(emitter_->SignalsFor("re").back().status, "installed Tool");

  // A local installation is not removed for a reinstall that could not fetch it again.
  const std::string local = fs::Join(root_, "Loc.AppImage");
  // A path on disk rather than a URL makes this a local installation.
  ASSERT_TRUE(fs::WriteFileAtomic(local, Image({{"AppRun", "y"}}), 0644));
  ASSERT_TRUE(backend_->Install(Bg(), "op", local));
  EXPECT_THAT(ErrText(backend_->Reinstall(Bg(), "re", "Loc")), HasSubstr("local file"));
  EXPECT_TRUE(Exists(fs::Join(AppsDir(), "Loc.AppImage")));
}

TEST_F(VersionsTest, UpdateChecksAndUpdatesThroughTheProviders) {
  ASSERT_TRUE(backend_->Install(Bg(), "op", Put("1")));
  const std::string cli = Serve("/A.AppImage", Image({{"AppRun", "x"}}));
  ASSERT_TRUE(backend_->Install(Bg(), "op", cli));
  const std::string cfg_tool = R"({"provider":"static","url":"tool"})";
  const std::string cfg_a = R"({"provider":"static","url":"a"})";
  ASSERT_TRUE(backend_->SetUpdateSource(Bg(), "Tool", cfg_tool));
  ASSERT_TRUE(backend_->SetUpdateSource(Bg(), "A", cfg_a));
  // The fake provider answers by exact config text: Tool's gets a release served as version 2,
  // marked available.
  providers_->answers[cfg_tool] = {Release{Put("2"), "", "2"}, true};
  // A's resolution fails, which CheckUpdates leaves out and ApplyAllUpdates reports.
  providers_->answers[cfg_a] = {platform::Fail("server down"), true};

  // One resolution per row: A's failed, so A has no update to show.
  auto updates = backend_->CheckUpdates(Bg()).value();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].PackageID, "Tool");
  EXPECT_EQ(updates[0].Name, "Tool");
  EXPECT_EQ(updates[0].CurrentVersion, "1");
  EXPECT_EQ(updates[0].NewVersion, "2");
  EXPECT_EQ(updates[0].Scope, "user");
  // CheckUpdates also writes the new version on the row.
  EXPECT_EQ(backend_->lookupInstalledFull("Tool").value().availableVersion, "2");

  // The first update fails and is reported; the second goes on.
  ASSERT_TRUE(backend_->ApplyAllUpdates(Bg(), "all"));
  EXPECT_EQ(InstalledVersion(), "2");
  bool reported = false;
  for (const auto& s : emitter_->SignalsFor("all")) {
    reported = reported || s.status == "failed A: resolve update A (static): server down";
  }
  EXPECT_TRUE(reported);
  // The new install recorded the embedded source (none), so the stored one is gone.
  EXPECT_EQ(backend_->lookupInstalledFull("Tool").value().updateProvider, "");

  // Setting the source again after the update stored none lets CheckUpdates ask the provider,
  // which now answers unavailable.
  providers_->answers[cfg_tool].available = false;
  ASSERT_TRUE(backend_->SetUpdateSource(Bg(), "Tool", cfg_tool));
  EXPECT_THAT(backend_->CheckUpdates(Bg()).value(), IsEmpty());
  ASSERT_TRUE(backend_->ClearUpdateSource(Bg(), "Tool"));
  EXPECT_EQ(backend_->lookupInstalledFull("Tool").value().updateConfig, "");
}

// A caller's name is repeated quoted and cut short, by every member that says it is unknown.
TEST_F(VersionsTest, AHugeUnknownNameIsEchoedCutShort) {
  // A name of 1<<20, that is 1048576 characters, would swamp any message that repeated it whole.
  const std::string name(1 << 20, 'x');
  // Turns each call's result into its error, or nothing when it succeeded, so the four calls can
  // be checked the same way.
  const auto failure = [](const auto& result) {
    return result ? std::optional<platform::Error>() : std::optional(result.error());
  };
  const struct {
    const char* member;
    std::optional<platform::Error> error;
  } cases[] = {
      {"GetDetails", failure(backend_->GetDetails(Bg(), name))},
      {"ClearUpdateSource", failure(backend_->ClearUpdateSource(Bg(), name))},
      {"SetUpdateSource",
       failure(backend_->SetUpdateSource(Bg(), name, R"({"provider":"static"})"))},
      {"Uninstall", failure(backend_->Uninstall(Bg(), "op", name))},
  };
  const std::string want = "package not found: " + platform::QuoteCut(name);
  for (const auto& c : cases) {
    ASSERT_TRUE(c.error) << c.member;
    EXPECT_EQ(c.error->What(), want) << c.member;
    // QuoteCut keeps the repeated name, quotes included, short enough for the whole message to
    // stay under 300 characters.
    EXPECT_LT(c.error->What().size(), 300u) << c.member;
    EXPECT_TRUE(platform::Is(*c.error, api::ErrPackageNotFound())) << c.member;
  }
}

TEST_F(VersionsTest, UpdateSourcesNeedAKnownProviderAndAnInstalledName) {
  ASSERT_TRUE(backend_->Install(Bg(), "op", Put("1")));
  // The config must name a provider; one naming an unknown provider is refused with a different
  // text.
  EXPECT_EQ(ErrText(backend_->SetUpdateSource(Bg(), "Tool", R"({"repo":"a/b"})")),
            "config missing provider");
  EXPECT_EQ(ErrText(backend_->SetUpdateSource(Bg(), "Tool", R"({"provider":"GitHub"})")),
            "unknown update provider");
  auto missing = backend_->SetUpdateSource(Bg(), "Nope", R"({"provider":"static"})");
  EXPECT_EQ(ErrText(missing), R"(package not found: "Nope")");
  EXPECT_TRUE(platform::Is(missing.error(), api::ErrPackageNotFound()));
  EXPECT_EQ(ErrText(backend_->ClearUpdateSource(Bg(), "Nope")), R"(package not found: "Nope")");
  EXPECT_EQ(ErrText(backend_->ApplyUpdate(Bg(), "op", "Nope")), R"(package not found: "Nope")");
  // With the recorded URL blanked and no provider set, ApplyUpdate has nowhere to fetch the new
  // image from.
  ASSERT_TRUE(db_->Exec("UPDATE appimages SET source_url = ''"));
  EXPECT_EQ(ErrText(backend_->ApplyUpdate(Bg(), "op", "Tool")),
            "update Tool: no recorded source url and no UpdateProvider configured");
}

}  // namespace
}  // namespace vendaro::appimage
