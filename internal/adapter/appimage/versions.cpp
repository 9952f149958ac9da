// Installed AppImages over time: conflicts, the version archive, rollback, removal, cleaning,
// reinstalling, update checks and updates, and per-AppImage update sources.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "internal/adapter/appimage/appimage.hpp"
#include "internal/adapter/appimage/file_identity.hpp"
#include "internal/adapter/appimage/install.hpp"
#include "internal/adapter/appimage/pending.hpp"
#include "internal/adapter/appimage/rows.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/fs/unique_fd.hpp"
#include "internal/platform/strings.hpp"
#include "pkg/vendaroapi/errors.hpp"

namespace vendaro::appimage {

namespace fs = platform::fs;
using platform::Context;
using platform::Fail;
using platform::Ok;
using platform::Result;
using platform::Status;

namespace {

bool fileExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

int64_t fileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

std::string timeStampVersion(const platform::Time& t) {
  const auto c = t.UTC().ToCivil();
  return fmt::format("{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

// The longest version text that names an archived file: with ".AppImage" it stays within
// the 255 bytes of a file name.
constexpr size_t kMaxArchiveVersion = 200;

// The archive's name for an installed version: the version itself when it can be one file
// name (it comes from the image's desktop entry) and is not the version being restored, else
// the archiving time.
std::string archiveVersionText(const std::string& version, const std::string& restoring) {
  const bool usable = platform::SafePathComponent(version) && version.size() <= kMaxArchiveVersion;
  if (usable && version != restoring) return version;
  return timeStampVersion(platform::Time::Now());
}

}  // namespace

std::string Adapter::archiveDir(const std::string& name) const {
  return fs::Join(fs::Join(paths_.appsDir, ".versions"), name);
}

Status Adapter::forgetInstalled(const installedRow& row, bool with_appimage, bool with_link) {
  std::vector<pendingFile> files;
  auto add = [&](const std::string& path, std::string identity) {
    if (!identity.empty()) files.push_back({path, std::move(identity)});
  };
  if (with_appimage) {
    if (isStill(row.appimagePath, row.fileIdentity)) {
      add(row.appimagePath, row.fileIdentity);
    } else if (!identityOf(row.appimagePath).empty()) {
      logLeftInPlace(row.appimagePath);
    }
  }
  if (!row.desktopFile.empty()) add(row.desktopFile, identityOf(row.desktopFile));
  for (const auto& icon : row.iconPaths) add(icon, identityOf(icon));
  if (with_link && !row.binSymlink.empty()) {
    add(row.binSymlink, linkIdentity(row.appimagePath));
  }
  // The row and the record of its files change together; the files go after the commit.
  auto st = db_->Transaction([&](storage::Tx& tx) -> Status {
    auto r = tx.Exec("DELETE FROM appimages WHERE name = ?", {row.name});
    if (!r) return Fail(platform::Wrap("delete row", r.error()));
    return notePending(tx, files);
  });
  ++tableChanges_;
  if (!st) return st;
  if (swapStep_) (void)swapStep_("forgotten");
  removePending(*db_, files);
  return Ok();
}

Result<replacing> Adapter::handleConflict(const Context&, const std::string& name) {
  auto row = lookupInstalledFull(name);
  if (!row) return replacing{};
  if (conflict_ == api::kConflictReplace) return replacing{*row, previousFate::archive, ""};
  if (conflict_ == api::kConflictKeepBoth) return replacing{*row, previousFate::overwrite, ""};
  return Fail(platform::WrapText(
      fmt::format("{}: {} (version {}) - re-run with --replace or --keep-both, or run `vendaro "
                  "reinstall {}`",
                  api::ErrPackageAlreadyInstalled().What(), name, row->version, name),
      api::ErrPackageAlreadyInstalled()));
}

Result<std::optional<Adapter::archived>> Adapter::archiveCurrent(const installedRow& row,
                                                                 const std::string& restoring) {
  if (versionsKept_ <= 0 || !fileExists(row.appimagePath)) return std::nullopt;
  const std::string dir = archiveDir(row.name);
  if (auto st = fs::MkdirAll(dir, 0755); !st) {
    return Fail(platform::Wrap("versions mkdir", st.error()));
  }
  // An archived file is never replaced: a version text the archive already holds gives way
  // to the archiving time, made distinct by a counter when that is taken too.
  // A table that cannot be asked ends the archiving: it cannot tell a free name either.
  auto taken = [&](const std::string& v) -> Result<bool> {
    if (v == restoring || fileExists(fs::Join(dir, v + ".AppImage"))) return true;
    auto r =
        db_->Query("SELECT 1 FROM appimage_versions WHERE name = ? AND version = ?", {row.name, v});
    if (!r) return Fail(platform::Wrap("versions lookup", r.error()));
    return !r->empty();
  };
  std::string version = archiveVersionText(row.version, restoring);
  auto is_taken = taken(version);
  if (!is_taken) return Fail(is_taken.error());
  if (*is_taken) {
    const std::string stamp = timeStampVersion(platform::Time::Now());
    version = stamp;
    for (int n = 2;; ++n) {
      is_taken = taken(version);
      if (!is_taken) return Fail(is_taken.error());
      if (!*is_taken) break;
      version = stamp + "-" + std::to_string(n);
    }
  }
  // The installed file stays where it is until the new one is renamed over it: the archive
  // gets a second link to it (a copy across file systems).
  // The archived file is recorded before it exists and forgotten with the version's row:
  // a process killed in between leaves it to the next start to remove.
  const std::string target = fs::Join(dir, version + ".AppImage");
  pendingFile placed{target, identityOf(row.appimagePath)};
  auto note = [&]() -> Status {
    auto st = db_->Transaction([&](storage::Tx& tx) { return notePending(tx, {placed}); });
    if (!st) return Fail(platform::Wrap("versions record", st.error()));
    return Ok();
  };
  if (auto st = note(); !st) return Fail(st.error());
  if (::link(row.appimagePath.c_str(), target.c_str()) != 0) {
    const int link_errno = errno;
    // A copy is a file of its own: known by its content.
    placed.identity = contentIdentityOf(row.appimagePath);
    Status copied = note();
    if (copied) copied = fs::CopyFileAtomic(row.appimagePath, target, 0755);
    if (!copied) {
      (void)db_->Transaction([&](storage::Tx& tx) { return forgetPending(tx, {placed}); });
      const auto e = platform::Error::FromErrno(platform::ErrnoText(link_errno), link_errno);
      return Fail(platform::WrapText(
          fmt::format("archive link {} → {}: {}", row.appimagePath, target, e.What()), e));
    }
  }
  Status recorded = swapStep_ ? swapStep_("archive placed") : Ok();
  if (recorded) {
    recorded = db_->Transaction([&](storage::Tx& tx) -> Status {
      auto r = tx.Exec(
          "INSERT OR REPLACE INTO appimage_versions (name, version, path, archived_at) VALUES "
          "(?, ?, ?, ?)",
          {row.name, version, target, stampText(platform::Time::Now())});
      if (!r) return Fail(r.error());
      return forgetPending(tx, {placed});
    });
  }
  if (!recorded) {
    // Unlisted, the archived file could never be restored or pruned: it goes back in place.
    unarchive(row, archived{version, target});
    return Fail(platform::Wrap("versions record", recorded.error()));
  }
  return archived{version, target};
}

void Adapter::unarchive(const installedRow& row, const archived& a) {
  struct stat kept, installed;
  const bool same = ::stat(a.path.c_str(), &kept) == 0 &&
                    ::stat(row.appimagePath.c_str(), &installed) == 0 &&
                    kept.st_dev == installed.st_dev && kept.st_ino == installed.st_ino;
  if (same || fileExists(row.appimagePath)) {
    // The installed file was never replaced: the archive's link or copy goes.
    (void)fs::RemoveIfExists(a.path);
  } else if (::rename(a.path.c_str(), row.appimagePath.c_str()) != 0) {
    if (!fs::CopyFileAtomic(a.path, row.appimagePath, 0755))
      return;  // the archive keeps it, listed
    (void)fs::RemoveIfExists(a.path);
  }
  (void)db_->Transaction([&](storage::Tx& tx) -> Status {
    auto r = tx.Exec("DELETE FROM appimage_versions WHERE name = ? AND version = ?",
                     {row.name, a.version});
    if (!r) return Fail(r.error());
    return forgetPending(tx, {{a.path, ""}});
  });
}

// Archived versions are ordered newest first; those archived within one second keep the
// order in which they were archived (rowid).
Status Adapter::pruneVersions(const std::string& name, const std::string& keep) {
  auto rows = db_->Query(
      "SELECT version, path FROM appimage_versions WHERE name = ? ORDER BY archived_at DESC, rowid "
      "DESC",
      {name});
  if (!rows) return Fail(rows.error());
  int64_t kept = 0;
  for (const auto& row : *rows) {
    if (row.size() < 2) continue;
    const std::string version = row[0].Text();
    if (!keep.empty() && version == keep) continue;  // the version being restored stays
    if (kept < versionsKept_) {
      ++kept;
      continue;
    }
    // The version leaves the list first; its file is recorded as it leaves, so that it goes
    // at the next start when the process ends in between.
    const std::string path = row[1].Text();
    std::vector<pendingFile> gone;
    if (std::string id = identityOf(path); !id.empty()) gone.push_back({path, std::move(id)});
    auto unlisted = db_->Transaction([&](storage::Tx& tx) -> Status {
      auto r =
          tx.Exec("DELETE FROM appimage_versions WHERE name = ? AND version = ?", {name, version});
      if (!r) return Fail(r.error());
      return notePending(tx, gone);
    });
    if (!unlisted) continue;
    if (swapStep_) (void)swapStep_("pruned");
    removePending(*db_, gone);
  }
  return Ok();
}

Result<std::vector<api::AppImageVersion>> Adapter::ListVersions(const Context&,
                                                                const std::string& name) {
  auto rows = db_->Query(
      "SELECT version, path, archived_at FROM appimage_versions WHERE name = ? ORDER BY "
      "archived_at DESC, rowid DESC",
      {name});
  if (!rows) return Fail(platform::Wrap("list versions", rows.error()));
  std::vector<api::AppImageVersion> out;
  for (const auto& row : *rows) {
    if (row.size() < 3) continue;
    api::AppImageVersion v;
    v.Name = name;
    v.Version = row[0].Text();
    v.Path = row[1].Text();
    v.ArchivedAt = parseStamp(row[2].Text());
    v.Size = fileSize(v.Path);
    out.push_back(std::move(v));
  }
  return out;
}

Status Adapter::Rollback(const Context& ctx, const std::string& name, const std::string& version) {
  auto held = names_.Lock(ctx, name);
  if (!held) return Fail(held.error());
  auto row = lookupInstalledFull(name);
  if (!row) return Fail(row.error());
  Result<storage::Rows> rows =
      version.empty()
          ? db_->Query(
                "SELECT version, path FROM appimage_versions WHERE name = ? ORDER BY archived_at "
                "DESC, rowid DESC LIMIT 1",
                {name})
          : db_->Query("SELECT version, path FROM appimage_versions WHERE name = ? AND version = ?",
                       {name, version});
  if (!rows || rows->empty()) {
    if (version.empty()) return Fail(platform::Errorf("no archived versions for {}", name));
    return Fail(platform::Errorf("version {} not archived for {}", version, name));
  }
  const std::string restored = rows->front()[0].Text();
  const std::string archive = rows->front()[1].Text();
  if (!fileExists(archive)) return Fail(platform::Errorf("archive missing on disk: {}", archive));

  // The archived file is staged like a download (a second link to it, else a copy), so that
  // the archive stays whole whatever happens to the restore; the installation changes only
  // once the staged file opened as an image.
  const std::string staging = fs::Join(paths_.appsDir, name + ".AppImage.tmp");
  (void)fs::RemoveIfExists(staging);
  if (::link(archive.c_str(), staging.c_str()) != 0) {
    fs::UniqueFd src(::open(archive.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    Status copied = src.Valid() ? copyToStaging(paths_.appsDir, src.Get(), archive, staging)
                                : Fail(platform::SysError("open", archive, errno));
    if (!copied) {
      (void)fs::RemoveIfExists(staging);
      return Fail(platform::Wrap("restore rename", copied.error()));
    }
  }
  const replacing old{*row, versionsKept_ > 0 ? previousFate::archive : previousFate::overwrite,
                      restored};
  auto st = integrate(ctx, "rollback-" + name, name, staging, row->sourceURL, row->zsyncURL,
                      restored, old);
  if (!st) {
    (void)fs::RemoveIfExists(staging);
    return st;
  }
  // The restored version leaves the list before its archived link goes, so the list never
  // names a file that is gone; the link is recorded as it leaves the list, so that it goes
  // at the next start when the process ends in between.
  std::vector<pendingFile> gone;
  if (const std::string id = identityOf(archive); !id.empty()) gone.push_back({archive, id});
  auto unlisted = db_->Transaction([&](storage::Tx& tx) -> Status {
    auto r =
        tx.Exec("DELETE FROM appimage_versions WHERE name = ? AND version = ?", {name, restored});
    if (!r) return Fail(r.error());
    return notePending(tx, gone);
  });
  if (swapStep_) (void)swapStep_("unlisted");
  if (unlisted) removePending(*db_, gone);
  return Ok();
}

Status Adapter::Uninstall(const Context& ctx, const std::string& operation_id,
                          const std::string& name) {
  auto held = names_.Lock(ctx, name);
  if (!held) return Fail(held.error());
  auto row = lookupInstalledFull(name);
  if (!row) return Fail(row.error());
  progress(operation_id, "removing files for " + name);
  return forgetInstalled(*row, true, true);
}

Status Adapter::Clean(const Context&) {
  auto rows = listInstalledFull();
  if (!rows) return Fail(rows.error());
  for (const auto& row : *rows) {
    // A name some operation holds is in the middle of a swap: its file may be away for a
    // moment.
    auto held = names_.TryLock(row.name);
    if (!held || fileExists(row.appimagePath)) continue;
    (void)forgetInstalled(row, false, false);
  }
  return Ok();
}

Status Adapter::Reinstall(const Context& ctx, const std::string& operation_id,
                          const std::string& name) {
  auto held = names_.Lock(ctx, name);
  if (!held) return Fail(held.error());
  auto row = lookupInstalledFull(name);
  if (!row) return Fail(row.error());
  // A local source cannot be downloaded again: refuse before anything changes.
  if (row->sourceURL.starts_with("file://")) {
    return Fail(
        platform::Errorf("reinstall {}: installed from a local file ({}); install that file again",
                         name, row->sourceURL));
  }
  // The installed files give way only to a fetched file that opened as an image.
  return installFromURL(ctx, operation_id, name, row->sourceURL, row->zsyncURL, "",
                        replacing{*row, previousFate::drop, ""});
}

Result<std::vector<api::UpdateInfo>> Adapter::CheckUpdates(const Context& ctx) {
  auto rows = listInstalledFull();
  if (!rows) return Fail(rows.error());
  std::vector<api::UpdateInfo> out;
  for (const auto& row : *rows) {
    if (row.updateProvider.empty() || !providers_->Usable(row.updateProvider, row.updateConfig)) {
      continue;
    }
    const CurrentFile current{row.appimagePath, fileSize(row.appimagePath), row.version,
                              row.sourceURL};
    // One resolution per row: the providers' services limit requests.
    auto update = providers_->CheckUpdate(ctx, row.updateProvider, row.updateConfig, current);
    if (!update || !*update) continue;
    const std::string new_version = (*update)->Version;
    (void)db_->Exec("UPDATE appimages SET available_version = ? WHERE name = ?",
                    {new_version, row.name});
    api::UpdateInfo info;
    info.PackageID = row.name;
    info.Name = row.displayName;
    info.Backend = kBackend;
    info.Scope = scope_;
    info.CurrentVersion = row.version;
    info.NewVersion = new_version;
    out.push_back(std::move(info));
  }
  return out;
}

Status Adapter::ApplyUpdate(const Context& ctx, const std::string& operation_id,
                            const std::string& name) {
  auto held = names_.Lock(ctx, name);
  if (!held) return Fail(held.error());
  auto row = lookupInstalledFull(name);
  if (!row) return Fail(row.error());
  std::string url = row->sourceURL;
  std::string zsync = row->zsyncURL;
  std::string version;
  std::string sha256;
  if (!row->updateProvider.empty() && providers_->Usable(row->updateProvider, row->updateConfig)) {
    progress(operation_id, "resolving update for " + name);
    auto release = providers_->Resolve(ctx, row->updateProvider, row->updateConfig);
    if (!release) {
      return Fail(platform::WrapText(fmt::format("resolve update {} ({}): {}", name,
                                                 row->updateProvider, release.error().What()),
                                     release.error()));
    }
    url = release->DownloadURL;
    zsync = release->ZsyncURL;
    version = release->Version;
    sha256 = release->SHA256;
  }
  if (url.empty()) {
    return Fail(platform::Errorf(
        "update {}: no recorded source url and no UpdateProvider configured", name));
  }
  return installFromURL(ctx, operation_id, name, url, zsync, version,
                        replacing{*row, previousFate::overwrite, ""}, sha256);
}

Status Adapter::ApplyAllUpdates(const Context& ctx, const std::string& operation_id) {
  auto rows = listInstalledFull();
  if (!rows) return Fail(rows.error());
  for (const auto& row : *rows) {
    if (row.sourceURL.empty() && row.updateProvider.empty()) continue;
    if (auto st = ApplyUpdate(ctx, operation_id, row.name); !st) {
      progress(operation_id, "failed " + row.name + ": " + st.error().What());
    }
  }
  return Ok();
}

Status Adapter::SetUpdateSource(const Context& ctx, const std::string& name,
                                const std::string& config) {
  auto provider = providers_->ProviderOf(config);
  if (!provider) return Fail(provider.error());
  // After an install or update of the name under way, which writes the row anew: else the
  // source set here would be lost under it.
  auto held = names_.Lock(ctx, name);
  if (!held) return Fail(held.error());
  auto r = db_->Exec("UPDATE appimages SET update_provider = ?, update_config = ? WHERE name = ?",
                     {*provider, config, name});
  if (!r) return Fail(platform::Wrap("set update source", r.error()));
  if (r->RowsAffected == 0) return Fail(api::PackageNotFound(name));
  return Ok();
}

Status Adapter::ClearUpdateSource(const Context& ctx, const std::string& name) {
  auto held = names_.Lock(ctx, name);
  if (!held) return Fail(held.error());
  auto r = db_->Exec(
      "UPDATE appimages SET update_provider = NULL, update_config = NULL WHERE name = ?", {name});
  if (!r) return Fail(platform::Wrap("clear update source", r.error()));
  if (r->RowsAffected == 0) return Fail(api::PackageNotFound(name));
  return Ok();
}

}  // namespace vendaro::appimage
