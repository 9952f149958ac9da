/*
 * Tests of the AppImage backend's startup and helpers. They cover how paths are resolved per scope
 * and how install names are checked. They also cover schema creation and the migration of older
 * databases, the cleanup of staging files and the move of entries and icons into the exports tree.
 * The rest cover the feed repository setting, the per-name locks and the text forms of rows.
 * Backend tests build the adapter through the fixture's Build() or call New directly over its
 * database. They then check columns, rows, files and log lines.
 */
#include "internal/adapter/appimage/appimage.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/adapter/appimage/fixture_test.hpp"
#include "internal/adapter/appimage/migrate.hpp"
#include "internal/adapter/appimage/rows.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::appimage {
namespace {

namespace fs = platform::fs;
using testing::BackendTest;
using testing::Bg;
using ::testing::ElementsAre;
using testing::ErrText;
using testing::Exists;
using ::testing::HasSubstr;
using testing::Write;

std::vector<std::string> Columns(storage::DB& db, const std::string& table) {
  std::vector<std::string> out;
  const auto rows = db.Query("PRAGMA table_info(" + table + ")").value();
  for (const auto& row : rows) {
    out.push_back(row[1].Text());
  }
  return out;
}

// HOME is fixed and XDG_DATA_HOME is set empty, so the user paths are expected under
// HOME/.local/share. A "~/Apps/" storage dir comes back expanded and without its trailing slash.
TEST(PathsTest, ScopesAndHomeExpansion) {
  ::setenv("HOME", "/home/u", 1);
  ::setenv("XDG_DATA_HOME", "", 1);
  auto user = pathsFor("user", "");
  ASSERT_TRUE(user) << ErrText(user);
  EXPECT_EQ(user->appsDir, "/home/u/.local/share/AppImages");
  EXPECT_EQ(user->desktopDir, "/home/u/.local/share/AppImages/exports/share/applications");
  EXPECT_EQ(user->iconDir, "/home/u/.local/share/AppImages/exports/share/icons");
  EXPECT_EQ(user->binDir, "/home/u/.local/bin");
  EXPECT_EQ(pathsFor("user", "~/Apps/")->appsDir, "/home/u/Apps");

  auto system = pathsFor("system", "");
  EXPECT_EQ(system->appsDir, "/var/lib/AppImages");
  EXPECT_EQ(system->binDir, "/usr/local/bin");
  EXPECT_EQ(pathsFor("system", "~/x")->appsDir, "~/x");  // used unchanged
  EXPECT_EQ(ErrText(pathsFor("machine", "")), "invalid scope \"machine\"");
  EXPECT_EQ(ErrText(ExportsFor("machine")), "invalid scope \"machine\"");

  ::unsetenv("HOME");
  // With HOME unset the user scope cannot be resolved at all, and the error carries the "home dir:
  // " prefix.
  EXPECT_THAT(ErrText(pathsFor("user", "")), HasSubstr("home dir: "));

  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"~", "/h"}, {"~/a/b", "/h/a/b"}, {"~x", "~x"}, {"rel/dir", "rel/dir"}, {"/abs", "/abs"}};
  // Only a bare "~" or a "~/" prefix is expanded. "~x" stays as it is. For example, "~/a/b" with
  // home "/h" gives "/h/a/b", while relative and absolute paths pass through untouched.
  for (const auto& c : cases) EXPECT_EQ(expandHome(c.path, "/h"), c.want) << c.path;
}

// An install name must be one plain file name. Empty, dot, dot-dot, anything with a slash, a
// leading dot or a newline is refused, while dots inside a name, as in "a..b", are fine.
TEST(PathsTest, InstallNamesAreSingleFileNames) {
  for (const char* bad : {"", ".", "..", "a/b", "/abs", ".hidden", "a\nb"}) {
    EXPECT_FALSE(validInstallName(bad)) << bad;
  }
  for (const char* good : {"Tool", "App-1.2.3-x86_64", "a..b"}) {
    EXPECT_TRUE(validInstallName(good)) << good;
  }
}

// A fresh database must get every table with its columns in this order. The second Build shows
// that rerunning the migrations on a complete schema does not fail.
TEST_F(BackendTest, FreshDatabaseGetsEveryTableAndColumnAndAStartIsRepeatable) {
  ASSERT_TRUE(Build());
  EXPECT_THAT(Columns(*db_, "appimages"),
              ElementsAre("name", "display_name", "appimage_path", "desktop_file", "icon_paths",
                          "source_url", "zsync_url", "version", "installed_at", "update_provider",
                          "update_config", "available_version", "sha1", "sha256", "etag",
                          "bin_symlink", "appstream_json", "appstream_summary",
                          "appstream_description", "appstream_icon", "file_identity"));
  EXPECT_THAT(
      Columns(*db_, "appimage_catalog"),
      ElementsAre("id", "name", "description", "categories", "download_url", "zsync_url",
                  "homepage", "icon_url", "github_repo", "refreshed_at", "unresolvable_at"));
  EXPECT_THAT(Columns(*db_, "appimage_versions"),
              ElementsAre("name", "version", "path", "archived_at"));
  EXPECT_TRUE(Build());  // every migration finds its column
  auto info = backend_->Info(Bg());
  EXPECT_EQ(info.Backend, "appimage");
  EXPECT_TRUE(info.Available);
  EXPECT_EQ(info.Version, "1");
  EXPECT_EQ(info.Scope, "user");
}

// Only regular files named like an install plus ".AppImage.tmp" are removed at start. A symlink, a
// directory, a .tmp without the AppImage suffix and a hidden name all stay, and so does the
// installed file next to the staging one.
TEST_F(BackendTest, StagingFilesOfInterruptedInstallsAreRemovedAtStart) {
  const std::string apps = AppsDir();
  // Written through its own ".tmp" first: the installed file comes before the staging one.
  Write(fs::Join(apps, "Tool.AppImage"), "installed", 0755);
  Write(fs::Join(apps, "Tool.AppImage.tmp"), "partial");
  const std::string outside = fs::Join(root_, "outside");
  Write(outside, "keep");
  // The staging-named link points outside appsDir. The check on the outside file proves the
  // cleanup does not follow it and delete its target.
  ASSERT_EQ(::symlink(outside.c_str(), fs::Join(apps, "Link.AppImage.tmp").c_str()), 0);
  ASSERT_TRUE(fs::MkdirAll(fs::Join(apps, "Dir.AppImage.tmp"), 0755));
  Write(fs::Join(apps, "notes.tmp"), "n");
  Write(fs::Join(apps, ".hidden.AppImage.tmp"), "h");
  // The partial file must exist before Build, or its absence afterwards would prove nothing.
  ASSERT_EQ(fs::ReadFile(fs::Join(apps, "Tool.AppImage.tmp")).value_or(""), "partial");
  ASSERT_TRUE(Build());
  EXPECT_FALSE(Exists(fs::Join(apps, "Tool.AppImage.tmp")));
  for (const char* stays : {"Link.AppImage.tmp", "Dir.AppImage.tmp", "notes.tmp",
                            ".hidden.AppImage.tmp", "Tool.AppImage"}) {
    EXPECT_TRUE(Exists(fs::Join(apps, stays))) << stays;
  }
  EXPECT_EQ(fs::ReadFile(fs::Join(apps, "Tool.AppImage")).value(), "installed");
  EXPECT_EQ(fs::ReadFile(outside).value(), "keep");
}

// The tables start with only the columns of the older layout. Build must add the rest up to 21 in
// appimages and unresolvable_at in the catalogue without dropping the rows.
TEST_F(BackendTest, OlderDatabaseGainsTheNewColumnsAndKeepsItsRows) {
  ASSERT_TRUE(
      db_->Exec("CREATE TABLE appimages (name TEXT PRIMARY KEY, display_name TEXT, "
                "appimage_path TEXT NOT NULL, desktop_file TEXT, icon_paths TEXT, "
                "source_url TEXT NOT NULL, zsync_url TEXT, version TEXT, "
                "installed_at DATETIME NOT NULL)"));
  ASSERT_TRUE(db_->Exec(
      "CREATE TABLE appimage_catalog (id TEXT PRIMARY KEY, name TEXT NOT NULL, description "
      "TEXT, categories TEXT, download_url TEXT, zsync_url TEXT, homepage TEXT, icon_url TEXT, "
      "github_repo TEXT, refreshed_at DATETIME NOT NULL)"));
  ASSERT_TRUE(
      db_->Exec("INSERT INTO appimages VALUES ('Old', 'Old', '/x/Old.AppImage', '', "
                "'null', 'https://e/Old.AppImage', '', '1.0', '2026-03-01T12:00:00Z')"));
  const std::string kept = fs::Join(root_, "legacy/Kept.AppImage");
  Write(kept, "kept", 0755);
  ASSERT_TRUE(db_->Exec(
      "INSERT INTO appimages VALUES ('Kept', 'Kept', ?, '', 'null', 'https://e/Kept.AppImage', "
      "'', '1.0', '2026-03-01T12:00:00Z')",
      {kept}));
  ASSERT_TRUE(Build());
  EXPECT_EQ(Columns(*db_, "appimages").size(), 21u);
  EXPECT_EQ(Columns(*db_, "appimages").back(), "file_identity");
  EXPECT_EQ(Columns(*db_, "appimage_catalog").back(), "unresolvable_at");
  auto row = backend_->lookupInstalledFull("Old");
  ASSERT_TRUE(row) << ErrText(row);
  EXPECT_EQ(row->version, "1.0");
  // The stored stamp text must parse back to the same UTC instant, shown here as Unix seconds.
  EXPECT_EQ(row->installedAt.Unix(), 1772366400);
  // The file that a row of the older layout names is taken as installed at the upgrade, so
  // that removing the app still removes it.
  EXPECT_FALSE(backend_->lookupInstalledFull("Kept").value().fileIdentity.empty());
  // Because the upgrade recorded the identity of the file at Kept's path, Uninstall treats that
  // file as its own and deletes it.
  ASSERT_TRUE(backend_->Uninstall(Bg(), "op", "Kept"));
  EXPECT_FALSE(Exists(kept));
}

// ALTER TABLE cannot add a column to a view. So the first migration fails with an error other than
// "duplicate column", and New must return it with the failing statement quoted.
TEST_F(BackendTest, MigrationFailuresOtherThanAPresentColumnEndConstruction) {
  ASSERT_TRUE(db_->Exec("CREATE TABLE t (x TEXT); CREATE VIEW appimages AS SELECT x FROM t"));
  auto a = New("user", nullptr, db_, "", 2, "error");
  EXPECT_THAT(ErrText(a), HasSubstr("appimages migration \"ALTER TABLE appimages ADD COLUMN "
                                    "update_provider TEXT\": "));
}

TEST_F(BackendTest, EntriesAndIconsOutsideTheExportsTreeMoveIntoIt) {
  const std::string old_share = fs::Join(root_, "old/share");
  const std::string desktop = fs::Join(old_share, "applications/Tool.desktop");
  const std::string icon = fs::Join(old_share, "icons/hicolor/48x48/apps/tool.png");
  const std::string flat_icon = fs::Join(root_, "old/tool.svg");
  Write(desktop, "[Desktop Entry]\n");
  Write(icon, "png");
  Write(flat_icon, "svg");
  // The second argument of encodePathList is the text written for an empty list. The third icon
  // path names a file that does not exist.
  const std::string icons =
      encodePathList({icon, flat_icon, fs::Join(root_, "gone/icons/x.png")}, "null");
  ASSERT_TRUE(db_->Exec(
      "CREATE TABLE appimages (name TEXT PRIMARY KEY, display_name TEXT, appimage_path TEXT NOT "
      "NULL, desktop_file TEXT, icon_paths TEXT, source_url TEXT NOT NULL, zsync_url TEXT, "
      "version TEXT, installed_at DATETIME NOT NULL)"));
  ASSERT_TRUE(
      db_->Exec("INSERT INTO appimages VALUES ('Tool', 'Tool', '/x', ?, ?, 's', '', '', "
                "'2026-03-01T12:00:00Z'), ('Bare', 'Bare', '/y', '', NULL, 's', '', '', "
                "'2026-03-01T12:00:00Z')",
                {desktop, icons}));

  platform::CapturingLogger log;
  auto a = New("user", nullptr, db_, "", 2, "error", log.logger());
  ASSERT_TRUE(a) << ErrText(a);
  const auto& p = (*a)->paths();
  auto row = (*a)->lookupInstalledFull("Tool").value();
  EXPECT_EQ(row.desktopFile, fs::Join(p.desktopDir, "Tool.desktop"));
  // Icon paths keep the part after their "icons" directory (hicolor/48x48/apps/tool.png). A path
  // without one lands at its base name under iconDir. A missing file still gets its row path
  // rewritten.
  EXPECT_THAT(row.iconPaths,
              ElementsAre(fs::Join(p.iconDir, "hicolor/48x48/apps/tool.png"),
                          fs::Join(p.iconDir, "tool.svg"), fs::Join(p.iconDir, "x.png")));
  EXPECT_TRUE(Exists(row.desktopFile));
  EXPECT_TRUE(Exists(row.iconPaths[0]));
  EXPECT_FALSE(Exists(desktop));
  EXPECT_NE(log.Find({"moved appimage entries into exports", "paths=3", "scope=user"}), "");

  // A second start moves nothing and stores empty icon lists as [].
  platform::CapturingLogger again;
  ASSERT_TRUE(New("user", nullptr, db_, "", 2, "error", again.logger()));
  EXPECT_EQ(again.Find({"moved appimage entries"}), "");
  EXPECT_EQ(db_->Query("SELECT icon_paths FROM appimages WHERE name = 'Bare'").value()[0][0].Text(),
            "[]");
}

// The stored path climbs out with ".." after "icons/". Rebasing must still produce a path inside
// iconDir rather than one that escapes it.
TEST_F(BackendTest, OutsideIconPathsCannotClimbOutOfTheIconDirectory) {
  ASSERT_TRUE(Build());
  const std::string evil = fs::Join(root_, "a/icons/../../../escape.png");
  Write(fs::Join(root_, "escape.png"), "x");
  ASSERT_TRUE(
      db_->Exec("INSERT INTO appimages (name, appimage_path, source_url, installed_at, "
                "icon_paths) VALUES ('E', '/x', 's', 't', ?)",
                {encodePathList({evil}, "null")}));
  // moveIntoExports is called directly because the row was inserted after Build had already run
  // the move.
  auto moved = moveIntoExports(*db_, backend_->paths());
  ASSERT_TRUE(moved.status);
  auto row = backend_->lookupInstalledFull("E").value();
  ASSERT_EQ(row.iconPaths.size(), 1u);
  EXPECT_TRUE(row.iconPaths[0].starts_with(backend_->paths().iconDir + "/")) << row.iconPaths[0];
}

// The backend has exactly one repository, the feed. AddRepository replaces its URL whatever name
// is given, and RemoveRepository restores the default whatever name is given.
TEST_F(BackendTest, TheFeedRepositoryCanBeReplacedAndRestored) {
  ASSERT_TRUE(Build());
  auto repos = backend_->ListRepositories(Bg()).value();
  ASSERT_EQ(repos.size(), 1u);
  EXPECT_EQ(repos[0].ID, "appimagehub");
  EXPECT_EQ(repos[0].Name, "AppImageHub");
  EXPECT_EQ(repos[0].URL, hubFeedURL());
  EXPECT_TRUE(repos[0].Enabled);
  EXPECT_EQ(repos[0].Scope, "user");

  EXPECT_EQ(ErrText(backend_->AddRepository(Bg(), "x", "")), "feed url required");
  // Only http(s) feeds are taken, and the refused text comes back quoted and cut.
  const std::string long_url = "file:///" + std::string(1 << 20, 'x');
  const struct {
    std::string url, error;
  } refused[] = {
      {"file:///etc/passwd", R"(feed url must be http or https: "file:///etc/passwd")"},
      {"ftp://example.org/feed.json",
       R"(feed url must be http or https: "ftp://example.org/feed.json")"},
      {"http:feed.json", R"(feed url must be http or https: "http:feed.json")"},
      {long_url, "feed url must be http or https: " + platform::QuoteCut(long_url)},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(ErrText(backend_->AddRepository(Bg(), "x", r.url)), r.error);
    EXPECT_EQ(backend_->ListRepositories(Bg()).value()[0].URL, hubFeedURL());
  }
  EXPECT_LT(platform::QuoteCut(long_url).size(), 300u);
  // The scheme check ignores case, so "HTTPS" is taken. The second add then simply replaces the
  // first.
  ASSERT_TRUE(backend_->AddRepository(Bg(), "x", "HTTPS://example.org/feed.json"));
  ASSERT_TRUE(backend_->AddRepository(Bg(), "ignored", "http://127.0.0.1:1/feed.json"));
  EXPECT_EQ(backend_->ListRepositories(Bg()).value()[0].URL, "http://127.0.0.1:1/feed.json");
  ASSERT_TRUE(backend_->RemoveRepository(Bg(), "whatever"));
  EXPECT_EQ(backend_->ListRepositories(Bg()).value()[0].URL, hubFeedURL());
}

// The waiter blocks on "Tool" until the outer scope releases it. It can only observe released as
// true if it acquired the lock after that store. Locking "Other" while "Tool" is held would hang
// the test if names blocked each other.
TEST(NameLocksTest, OneNameAtATimeOtherNamesFree) {
  const auto bg = platform::Context::Background();
  nameLocks locks;
  std::atomic<bool> released{false};
  std::atomic<bool> second_saw_release{false};
  std::thread waiter;
  {
    auto held = locks.Lock(bg, "Tool").value();
    waiter = std::thread([&] {
      auto again = locks.Lock(bg, "Tool").value();
      second_saw_release = released.load();
    });
    auto other = locks.Lock(bg, "Other").value();  // not blocked by Tool
    released = true;
  }
  waiter.join();
  EXPECT_TRUE(second_saw_release);
}

TEST(NameLocksTest, AWaitEndsWithItsContext) {
  nameLocks locks;
  auto held = locks.Lock(platform::Context::Background(), "Tool").value();
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  std::thread canceller([&, cancel = cancel] {
    // The canceller spins until the main thread is counted as waiting, capped at 10000 yields, so
    // the cancel hits a Lock that is already blocked.
    for (int i = 0; i < 10000 && locks.Waiting("Tool") == 0; ++i) std::this_thread::yield();
    cancel();
  });
  auto second = locks.Lock(ctx, "Tool");
  canceller.join();
  ASSERT_FALSE(second);
  EXPECT_TRUE(platform::Is(second.error(), platform::ErrCanceled()));
  // A cancelled waiter must remove itself from the waiting count.
  EXPECT_EQ(locks.Waiting("Tool"), 0u);
  // "Tool" is still held, so a 20 ms deadline must expire and return ErrDeadlineExceeded.
  auto [timed, stop] =
      platform::WithTimeout(platform::Context::Background(), std::chrono::milliseconds(20));
  EXPECT_TRUE(platform::Is(locks.Lock(timed, "Tool").error(), platform::ErrDeadlineExceeded()));
  stop();
}

// Catalogue time text trims trailing zeros of the fraction (.25) and names the zone. Parsing
// honours the offset, so 13:00 at +0100 equals 12:00 UTC. Stamp text is whole-second UTC.
// Unparsable input gives a zero time or an empty list instead of an error.
TEST(RowsTest, TimeFormsRoundTrip) {
  const auto t = platform::Time::FromUnix(1772366400, 250000000);
  EXPECT_EQ(catalogTimeText(t), "2026-03-01 12:00:00.25 +0000 UTC");
  EXPECT_EQ(catalogTimeText(platform::Time::FromUnix(1772366400)), "2026-03-01 12:00:00 +0000 UTC");
  EXPECT_EQ(*parseCatalogTime("2026-03-01 12:00:00.25 +0000 UTC"), t);
  EXPECT_EQ(*parseCatalogTime("2026-03-01 13:00:00 +0100 CET"),
            platform::Time::FromUnix(1772366400));
  EXPECT_FALSE(parseCatalogTime("yesterday"));
  EXPECT_EQ(stampText(t), "2026-03-01T12:00:00Z");
  EXPECT_TRUE(parseStamp("garbage").IsZero());
  EXPECT_TRUE(decodePathList("not json").empty());
  EXPECT_EQ(encodePathList({}, "null"), "null");
}

}  // namespace
}  // namespace vendaro::appimage
