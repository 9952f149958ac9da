#include "internal/adapter/appimage/pending.hpp"

#include <unistd.h>

#include <cerrno>

#include "internal/adapter/appimage/file_identity.hpp"
#include "internal/platform/fs/fs.hpp"

namespace vendaro::appimage {

using platform::Fail;
using platform::Ok;
using platform::Status;

void logLeftInPlace(const std::string& path) {
  platform::Logger::Default()->Warn("appimage file left in place: not the file recorded",
                                    {{"path", path}});
}

namespace {

// Removes path when it is still identity; whether it did.
bool removeIfStill(const std::string& path, const std::string& identity) {
  if (!isStill(path, identity)) {
    if (!identityOf(path).empty()) logLeftInPlace(path);
    return false;
  }
  return ::unlink(path.c_str()) == 0;
}

}  // namespace

Status notePending(storage::Tx& tx, const std::vector<pendingFile>& files) {
  for (const auto& f : files) {
    auto r = tx.Exec("INSERT OR REPLACE INTO appimage_pending (path, identity) VALUES (?, ?)",
                     {f.path, f.identity});
    if (!r) return Fail(platform::Wrap("note pending file", r.error()));
  }
  return Ok();
}

Status forgetPending(storage::Tx& tx, const std::vector<pendingFile>& files) {
  for (const auto& f : files) {
    auto r = tx.Exec("DELETE FROM appimage_pending WHERE path = ?", {f.path});
    if (!r) return Fail(platform::Wrap("forget pending file", r.error()));
  }
  return Ok();
}

void removePending(storage::DB& db, const std::vector<pendingFile>& files) {
  if (files.empty()) return;
  for (const auto& f : files) (void)removeIfStill(f.path, f.identity);
  // A record that cannot be forgotten now is swept at the next start, which finds its file
  // gone (or changed) and removes nothing.
  (void)db.Transaction([&](storage::Tx& tx) { return forgetPending(tx, files); });
}

int sweepPending(storage::DB& db) {
  auto rows = db.Query("SELECT path, identity FROM appimage_pending");
  if (!rows) return 0;
  std::vector<pendingFile> files;
  int removed = 0;
  for (const auto& row : *rows) {
    if (row.size() < 2) continue;
    pendingFile f{row[0].Text(), row[1].Text()};
    // A write of ours killed before its rename leaves "<path>.tmp"; nothing else writes
    // it while the backend starts.
    (void)platform::fs::RemoveStaleTemp(f.path);
    if (removeIfStill(f.path, f.identity)) ++removed;
    files.push_back(std::move(f));
  }
  (void)db.Transaction([&](storage::Tx& tx) { return forgetPending(tx, files); });
  return removed;
}

}  // namespace vendaro::appimage
