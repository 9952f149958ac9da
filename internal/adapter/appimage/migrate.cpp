/*
 * Creates and migrates the backend's SQLite tables, and moves files recorded in appimages rows.
 * migrateSchema works in a fixed order: the appimages table, each later column, file_identity with
 * its backfill in one transaction, then the catalogue table and its column, the versions table and
 * the pending table. Each ALTER runs on every call and counts as done when its column already
 * exists, so the sequence can run again on an up-to-date database. moveIntoExports moves desktop
 * entries and icons outside the export directories with relocate and writes the new paths back row
 * by row.
 */
#include "internal/adapter/appimage/migrate.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <vector>

#include "internal/adapter/appimage/file_identity.hpp"
#include "internal/adapter/appimage/rows.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::appimage {

namespace fs = platform::fs;
using platform::Fail;
using platform::Ok;
using platform::Status;

namespace {

// A fresh table already has update_provider to etag, so the first six ALTERs below fail with
// "duplicate column name" there, which migrate accepts.
constexpr char kAppimagesTable[] = R"(CREATE TABLE IF NOT EXISTS appimages (
  name TEXT PRIMARY KEY,
  display_name TEXT,
  appimage_path TEXT NOT NULL,
  desktop_file TEXT,
  icon_paths TEXT,
  source_url TEXT NOT NULL,
  zsync_url TEXT,
  version TEXT,
  installed_at DATETIME NOT NULL,
  update_provider TEXT,
  update_config TEXT,
  available_version TEXT,
  sha1 TEXT,
  sha256 TEXT,
  etag TEXT
))";

// Each statement adds one column on its own. Any failure other than an existing column stops
// migrateSchema before the tables that follow.
constexpr const char* kAppimagesMigrations[] = {
    "ALTER TABLE appimages ADD COLUMN update_provider TEXT",
    "ALTER TABLE appimages ADD COLUMN update_config TEXT",
    "ALTER TABLE appimages ADD COLUMN available_version TEXT",
    "ALTER TABLE appimages ADD COLUMN sha1 TEXT",
    "ALTER TABLE appimages ADD COLUMN sha256 TEXT",
    "ALTER TABLE appimages ADD COLUMN etag TEXT",
    "ALTER TABLE appimages ADD COLUMN bin_symlink TEXT",
    "ALTER TABLE appimages ADD COLUMN appstream_json TEXT",
    "ALTER TABLE appimages ADD COLUMN appstream_summary TEXT",
    "ALTER TABLE appimages ADD COLUMN appstream_description TEXT",
    "ALTER TABLE appimages ADD COLUMN appstream_icon TEXT",
};

// The second index is on lower(name), so it serves queries that compare lower(name).
constexpr char kCatalogTable[] = R"(CREATE TABLE IF NOT EXISTS appimage_catalog (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT,
  categories TEXT,
  download_url TEXT,
  zsync_url TEXT,
  homepage TEXT,
  icon_url TEXT,
  github_repo TEXT,
  refreshed_at DATETIME NOT NULL,
  unresolvable_at DATETIME
);
CREATE INDEX IF NOT EXISTS idx_appimage_catalog_name ON appimage_catalog(name);
CREATE INDEX IF NOT EXISTS idx_appimage_catalog_lname ON appimage_catalog(lower(name));)";

constexpr char kCatalogMigration[] =
    "ALTER TABLE appimage_catalog ADD COLUMN unresolvable_at DATETIME";

// The key allows one archive row per name and version text. The index lists a name's archives by
// archived_at, newest first.
constexpr char kVersionsTable[] = R"(CREATE TABLE IF NOT EXISTS appimage_versions (
  name TEXT NOT NULL,
  version TEXT NOT NULL,
  path TEXT NOT NULL,
  archived_at DATETIME NOT NULL,
  PRIMARY KEY (name, version)
);
CREATE INDEX IF NOT EXISTS idx_appimage_versions_name ON appimage_versions(name, archived_at DESC);)";

// The identity of each installed file as it was when the row was written (file_identity.hpp).
constexpr char kIdentityMigration[] = "ALTER TABLE appimages ADD COLUMN file_identity TEXT";

// Files no row lists for a moment (pending.hpp).
constexpr char kPendingTable[] = R"(CREATE TABLE IF NOT EXISTS appimage_pending (
  path TEXT PRIMARY KEY,
  identity TEXT NOT NULL
))";

// Adds the identity column; rows written before identities were kept take the installed files
// as they are now, once, together with the column.
Status addIdentities(storage::Tx& tx) {
  // The ALTER runs first inside the transaction, so a database that already has the column fails
  // here and skips the backfill; identities are taken only once.
  if (auto r = tx.Exec(kIdentityMigration); !r) return Fail(r.error());
  auto rows = tx.Query("SELECT name, appimage_path FROM appimages");
  if (!rows) return Fail(rows.error());
  for (const auto& row : *rows) {
    const std::string identity = identityOf(row[1].Text());
    // Only results starting with "file:" are stored; any other result leaves that row's column
    // NULL.
    if (!identity.starts_with("file:")) continue;
    auto r =
        tx.Exec("UPDATE appimages SET file_identity = ? WHERE name = ?", {identity, row[0].Text()});
    if (!r) return Fail(r.error());
  }
  return Ok();
}

// A migration that found its column present is no failure. run, when given, runs the
// statement (with whatever goes with it) in place of a plain Exec.
Status migrate(storage::DB& db, const char* statement, const char* what,
               const std::function<Status()>& run = nullptr) {
  Status r = Ok();
  if (run) {
    r = run();
  } else if (auto e = db.Exec(statement); !e) {
    r = Fail(e.error());
  }
  // The match is on the error text, so an error from run that carries "duplicate column name" also
  // counts as success.
  if (r || r.error().What().find("duplicate column name") != std::string::npos) return Ok();
  return Fail(platform::WrapText(
      fmt::format("{} migration {}: {}", what, platform::GoQuote(statement), r.error().What()),
      r.error()));
}

}  // namespace

Status migrateSchema(storage::DB& db) {
  if (auto r = db.Exec(kAppimagesTable); !r) {
    return Fail(platform::Wrap("appimages schema", r.error()));
  }
  for (const char* m : kAppimagesMigrations) {
    if (auto st = migrate(db, m, "appimages"); !st) return st;
  }
  // With run given, the statement serves only the error message.
  if (auto st = migrate(db, kIdentityMigration, "appimages",
                        [&] { return db.Transaction(addIdentities); });
      !st) {
    return st;
  }
  if (auto r = db.Exec(kCatalogTable); !r) return Fail(platform::Wrap("catalog schema", r.error()));
  if (auto st = migrate(db, kCatalogMigration, "catalog"); !st) return st;
  if (auto r = db.Exec(kVersionsTable); !r) {
    return Fail(platform::Wrap("versions schema", r.error()));
  }
  if (auto r = db.Exec(kPendingTable); !r) return Fail(platform::Wrap("pending schema", r.error()));
  return Ok();
}

bool relocate(const std::string& source, const std::string& target) {
  struct stat st;
  // A missing source gives false before any directory is created.
  if (::lstat(source.c_str(), &st) != 0) return false;
  if (!fs::MkdirAll(fs::Dir(target), 0755)) return false;
  if (::rename(source.c_str(), target.c_str()) == 0) return true;
  // ENOENT means the source was gone by the time of the rename, so there is nothing to copy.
  if (errno == ENOENT) return false;
  // Other failures, such as a rename across filesystems, fall back to a copy with mode 0644. A
  // source that cannot be removed afterwards still counts as moved.
  if (!fs::CopyFileAtomic(source, target, 0644)) return false;
  (void)fs::RemoveIfExists(source);
  return true;
}

exportsMove moveIntoExports(storage::DB& db, const scopePaths& paths) {
  exportsMove out;
  auto rows = db.Query("SELECT name, desktop_file, icon_paths FROM appimages");
  if (!rows) {
    out.status = Fail(rows.error());
    return out;
  }
  const std::string desktop_prefix = paths.desktopDir;
  const std::string icon_prefix = paths.iconDir;
  for (const auto& row : *rows) {
    const std::string name = row[0].Text();
    std::string desktop = row[1].Text();
    if (!desktop.empty() && !desktop.starts_with(desktop_prefix)) {
      const std::string target = fs::Join(paths.desktopDir, fs::Base(desktop));
      if (relocate(desktop, target)) ++out.moved;
      // The row points at the target whether or not relocate succeeded.
      desktop = target;
    }
    std::vector<std::string> icons = decodePathList(row[2].Text());
    for (auto& icon : icons) {
      if (icon.starts_with(icon_prefix)) continue;
      const auto at = icon.find("/icons/");
      // For example, ".../share/icons/hicolor/48x48/apps/t.png" keeps "hicolor/48x48/apps/t.png",
      // where 7 is the length of "/icons/". A path without "/icons/" keeps only its base name.
      std::string rest = at == std::string::npos ? fs::Base(icon) : icon.substr(at + 7);
      // The kept part of an outside path must stay below the icon directory.
      rest = fs::Clean(rest);
      // For example, "a/../../x" cleans to "../x" and falls back to the base name "x".
      if (rest.starts_with("..") || rest.starts_with("/")) rest = fs::Base(icon);
      const std::string target = fs::Join(paths.iconDir, rest);
      if (relocate(icon, target)) ++out.moved;
      icon = target;
    }
    // Rows are written one at a time, not in a transaction. After a failure, earlier rows and
    // moved files stay changed, and out.moved counts them.
    auto r = db.Exec("UPDATE appimages SET desktop_file = ?, icon_paths = ? WHERE name = ?",
                     {desktop, encodePathList(icons, "[]"), name});
    if (!r) {
      out.status = Fail(r.error());
      return out;
    }
  }
  return out;
}

}  // namespace vendaro::appimage
