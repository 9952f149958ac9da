// Putting a checked image in place of an installation. Each step that changes what is
// installed is undone when a later one fails, so a failed install, update, reinstall or
// rollback leaves the installation it would have replaced as it was.
#include <stdio.h>

#include <algorithm>
#include <functional>

#include "internal/adapter/appimage/appimage.hpp"
#include "internal/adapter/appimage/file_identity.hpp"
#include "internal/adapter/appimage/pending.hpp"
#include "internal/adapter/appimage/rows.hpp"
#include "internal/adapter/appimage/tree.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/on_exit.hpp"

namespace vendaro::appimage {

namespace fs = platform::fs;
using platform::Fail;
using platform::Ok;
using platform::Status;

namespace {

storage::Value nullIfEmpty(const std::string& s) {
  return s.empty() ? storage::Value() : storage::Value(s);
}

bool listed(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

Status Adapter::swapIn(const platform::Context& ctx, const std::string& operation_id,
                       const stagedImage& image, const replacing& old) {
  auto step = [&](std::string_view name) -> Status { return swapStep_ ? swapStep_(name) : Ok(); };
  const installedRow* prev = old.row ? &*old.row : nullptr;
  std::optional<archived> moved;
  std::string desktop_path;
  std::optional<std::string> old_entry;
  bool entry_written = false;
  std::vector<std::string> icons;
  std::string link;
  bool done = false;
  // Files placed where the replaced installation lists none: each is recorded before it is
  // placed and forgotten by the commit that lists it, so that a process killed in between
  // leaves nothing that no row lists.
  std::vector<pendingFile> placed;
  auto place = [&](const std::string& path, std::string identity) -> Status {
    pendingFile f{path, std::move(identity)};
    auto st = db_->Transaction([&](storage::Tx& tx) { return notePending(tx, {f}); });
    if (!st) return st;
    placed.push_back(std::move(f));
    return Ok();
  };
  const platform::OnExit undo([&] {
    if (done) return;
    for (const auto& icon : icons) {
      if (prev == nullptr || !listed(prev->iconPaths, icon)) (void)fs::RemoveIfExists(icon);
    }
    if (!link.empty() && (prev == nullptr || prev->binSymlink != link)) {
      removeOwnLink(link, image.finalPath);
    }
    if (entry_written) {
      if (old_entry) {
        (void)fs::WriteFileAtomic(desktop_path, *old_entry, 0644);
      } else {
        (void)fs::RemoveIfExists(desktop_path);
      }
    }
    if (moved) unarchive(*prev, *moved);
    removePending(*db_, placed);
  });

  if (prev != nullptr && old.fate == previousFate::archive) {
    auto a = archiveCurrent(*prev, old.restoring);
    if (!a) return Fail(a.error());
    moved = *a;
    if (auto s = step("archived"); !s) return s;
  }

  if (image.entry) {
    desktop_path = fs::Join(paths_.desktopDir, image.name + ".desktop");
    if (auto text = fs::ReadFile(desktop_path)) old_entry = std::move(*text);
    Status st = fs::MkdirAll(paths_.desktopDir, 0755);
    if (st && (prev == nullptr || prev->desktopFile != desktop_path)) {
      st = place(desktop_path, contentIdentity(*image.entry));
    }
    if (st) st = fs::WriteFileAtomic(desktop_path, *image.entry, 0644);
    if (!st) return Fail(platform::Wrap("write desktop", st.error()));
    entry_written = true;
    if (auto s = step("entry"); !s) return s;
  }

  progressAt(operation_id, 0.95, "installing icons for " + image.name);
  const uint64_t entry_size = image.entry ? image.entry->size() : 0;
  icons = installIcons(ctx, image.tree, image.iconName,
                       entry_size < kIntegrationLimit ? kIntegrationLimit - entry_size : 0,
                       [&](const std::string& dest, std::string_view data) {
                         if (prev != nullptr && listed(prev->iconPaths, dest)) return true;
                         return bool(place(dest, contentIdentity(data)));
                       });
  if (auto s = step("icons"); !s) return s;
  // The icon found in the image is gone with the extraction directory; an icon installed
  // into the exports tree stands for it.
  const std::string as_icon = image.embeddedIcon && !icons.empty() ? "file://" + icons.front() : "";

  if (desktop_path.empty()) {
    const std::string at = binLinkPath(image.name);
    const bool ours = prev != nullptr && prev->binSymlink == at;
    // A link that may not be made is not recorded either.
    if (ours || at.empty() || (!binLinkShadows(at) && place(at, linkIdentity(image.finalPath)))) {
      if (auto l = createBinSymlink(image.name, image.finalPath)) link = *l;
    }
    if (auto s = step("link"); !s) return s;
  }
  if (auto err = ctx.Err()) return Fail(*err);

  // The rename keeps the staged file's identity: the row records it as the installed file.
  const std::string staged = identityOf(image.staging);
  if (staged.empty()) return Fail(platform::Errorf("staged file {} is gone", image.staging));
  if (prev == nullptr || prev->appimagePath != image.finalPath) {
    if (auto st = place(image.finalPath, staged); !st) return st;
  }

  // Files of the replaced installation that the new one does not list, recorded with the
  // commit and removed after it.
  std::vector<pendingFile> leftovers;
  auto leave = [&](const std::string& path, std::string identity) {
    if (!identity.empty()) leftovers.push_back({path, std::move(identity)});
  };
  if (prev != nullptr && old.fate != previousFate::overwrite) {
    if (!prev->desktopFile.empty() && prev->desktopFile != desktop_path) {
      leave(prev->desktopFile, identityOf(prev->desktopFile));
    }
    for (const auto& icon : prev->iconPaths) {
      if (!listed(icons, icon)) leave(icon, identityOf(icon));
    }
    if (!prev->binSymlink.empty() && prev->binSymlink != link) {
      leave(prev->binSymlink, linkIdentity(prev->appimagePath));
    }
  }
  // The archive holds the replaced file; where it lay elsewhere, it goes, but only while it
  // is still the file that was installed there.
  if (moved && prev->appimagePath != image.finalPath) {
    if (isStill(prev->appimagePath, prev->fileIdentity)) {
      leave(prev->appimagePath, prev->fileIdentity);
    } else {
      logLeftInPlace(prev->appimagePath);
    }
  }

  // The row and the file change together: the rename is the last step of the transaction.
  bool renamed = false;
  auto st = db_->Transaction([&](storage::Tx& tx) -> Status {
    auto r = tx.Exec(
        "INSERT OR REPLACE INTO appimages (name, display_name, appimage_path, desktop_file, "
        "icon_paths, source_url, zsync_url, version, installed_at, update_provider, "
        "update_config, bin_symlink, appstream_json, appstream_summary, appstream_description, "
        "appstream_icon, file_identity) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
        "?)",
        {image.name, image.displayName, image.finalPath, desktop_path,
         encodePathList(icons, "null"), image.sourceURL, image.zsyncURL, image.version,
         stampText(platform::Time::Now()), image.provider, image.providerConfig, link,
         nullIfEmpty(image.asJSON), nullIfEmpty(image.asSummary), nullIfEmpty(image.asDescription),
         nullIfEmpty(as_icon), staged});
    if (!r) return Fail(platform::Wrap("insert row", r.error()));
    if (auto s = forgetPending(tx, placed); !s) return s;
    if (auto s = notePending(tx, leftovers); !s) return s;
    if (auto s = step("row"); !s) return s;
    if (::rename(image.staging.c_str(), image.finalPath.c_str()) != 0) {
      const auto e = platform::Error::FromErrno(platform::ErrnoText(errno), errno);
      return Fail(platform::WrapText(
          fmt::format("install rename {} → {}: {}", image.staging, image.finalPath, e.What()), e));
    }
    renamed = true;
    if (auto s = step("renamed"); !s) return s;
    return Ok();
  });
  ++tableChanges_;
  if (!st) {
    // The commit failed after the rename. When the replaced file is in the archive, or there
    // was none, the new one goes back to the staging name (and the archived one returns in
    // its place); a file replaced without an archive is gone, and the new file stays under
    // the old row.
    if (renamed && (moved || prev == nullptr)) {
      (void)::rename(image.finalPath.c_str(), image.staging.c_str());
    }
    return st;
  }
  done = true;
  (void)step("committed");  // done: nothing can fail it any more

  removePending(*db_, leftovers);
  (void)step("cleaned");
  if (moved) (void)pruneVersions(image.name, old.restoring);
  progressAt(operation_id, 1, "installed " + image.name);
  return Ok();
}

}  // namespace vendaro::appimage
