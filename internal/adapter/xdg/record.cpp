/*
 * Keeps the publisher's record of a share directory in two database tables and judges what stands
 * at each path against it. DBRecordStore turns a Record into (share, path, fingerprint) rows plus
 * one settled row, and back again. Ledger starts from the loaded record, classifies each path by
 * lstat and a fingerprint of its content or link target, and collects claims and staged paths.
 * From these it yields Pending, saved before any change, and Final, saved once the publish ends;
 * readOwnFile bounds how much of a file is read.
 */
#include "internal/adapter/xdg/record.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/adapter/xdg/walk.hpp"
#include "internal/adapter/xdg/xdg.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::xdg {

using platform::Fail;
using platform::Ok;
using platform::Status;

namespace {

// Both Load and Save run this first, so either call on a fresh database creates the tables; a
// share is settled exactly when it has a row in xdg_settled.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS xdg_published ("
    "share TEXT NOT NULL, path TEXT NOT NULL, fingerprint TEXT NOT NULL, "
    "PRIMARY KEY (share, path, fingerprint)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS xdg_settled (share TEXT PRIMARY KEY) WITHOUT ROWID";

class DBRecordStore : public RecordStore {
 public:
  explicit DBRecordStore(std::shared_ptr<storage::DB> db) : db_(std::move(db)) {}

  platform::Result<Record> Load(const std::string& share) override {
    if (auto st = db_->Exec(kSchema); !st)
      return Fail(platform::Wrap("publish record", st.error()));
    Record out;
    auto settled = db_->Query("SELECT 1 FROM xdg_settled WHERE share = ?", {share});
    if (!settled) return Fail(platform::Wrap("publish record", settled.error()));
    // The query selects a constant only to test presence, so any returned row means settled.
    out.settled = !settled->empty();
    auto rows = db_->Query("SELECT path, fingerprint FROM xdg_published WHERE share = ?", {share});
    if (!rows) return Fail(platform::Wrap("publish record", rows.error()));
    // Rows are grouped by path, each path's fingerprints gathered in a set, so a path caught
    // mid-publish comes back with two.
    for (const storage::Row& row : *rows) out.paths[row[0].Text()].insert(row[1].Text());
    return out;
  }

  // Only the rows that differ are changed: a publish mostly keeps what it had.
  Status Save(const std::string& share, const Record& record) override {
    if (auto st = db_->Exec(kSchema); !st)
      return Fail(platform::Wrap("publish record", st.error()));
    // Save diffs the stored pairs against the wanted ones: with have {(a,f1),(b,f2)} and want
    // {(a,f1),(a,f3)}, it deletes (b,f2), inserts (a,f3) and leaves (a,f1) alone.
    auto st = db_->Transaction([&](storage::Tx& tx) -> Status {
      auto rows = tx.Query("SELECT path, fingerprint FROM xdg_published WHERE share = ?", {share});
      if (!rows) return Fail(rows.error());
      std::set<std::pair<std::string, std::string>> have, want;
      for (const storage::Row& row : *rows) have.emplace(row[0].Text(), row[1].Text());
      for (const auto& [path, fps] : record.paths)
        for (const std::string& fp : fps) want.emplace(path, fp);
      auto del =
          tx.Prepare("DELETE FROM xdg_published WHERE share = ? AND path = ? AND fingerprint = ?");
      if (!del) return Fail(del.error());
      for (const auto& [path, fp] : have) {
        if (want.contains({path, fp})) continue;
        if (auto r = del->Exec({share, path, fp}); !r) return Fail(r.error());
      }
      auto ins =
          tx.Prepare("INSERT INTO xdg_published (share, path, fingerprint) VALUES (?, ?, ?)");
      if (!ins) return Fail(ins.error());
      for (const auto& [path, fp] : want) {
        if (have.contains({path, fp})) continue;
        if (auto r = ins->Exec({share, path, fp}); !r) return Fail(r.error());
      }
      // INSERT OR IGNORE keeps an already settled share at one row; an unsettled record deletes
      // the row instead.
      auto flag = record.settled
                      ? tx.Exec("INSERT OR IGNORE INTO xdg_settled (share) VALUES (?)", {share})
                      : tx.Exec("DELETE FROM xdg_settled WHERE share = ?", {share});
      if (!flag) return Fail(flag.error());
      return Ok();
    });
    if (!st) return Fail(platform::Wrap("publish record", st.error()));
    return Ok();
  }

 private:
  std::shared_ptr<storage::DB> db_;
};

// The content of the regular file at path, not reached through a link, of at most limit
// bytes; nothing for anything else.
std::optional<std::string> readOwnFile(const std::string& path, int64_t limit) {
  // O_NOFOLLOW makes the open fail when path itself is a link, so a link is never read through
  // here.
  auto fd = platform::fs::OpenRegular(path, O_NOFOLLOW | O_NOCTTY);
  if (!fd) return std::nullopt;
  struct stat st;
  // fstat rejects a file already too large before any read; the loop still counts bytes because
  // the file can grow after this check.
  if (::fstat(fd->Get(), &st) != 0 || st.st_size > limit) return std::nullopt;
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd->Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    // With limit 100 and 90 bytes read, a read of 20 makes 110, and the whole file is rejected
    // rather than cut short.
    if (static_cast<int64_t>(out.size()) + n > limit) return std::nullopt;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

std::string fileFingerprint(std::string_view content) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(content.data(), content.size(), md, &n, EVP_sha256(), nullptr);
  // A SHA-256 digest is 32 bytes, giving 64 hex characters after the prefix.
  return "file:" + platform::Hex(md, n);
}

// The target is taken as written, so two links with the same target text share a fingerprint
// whatever that target resolves to.
std::string linkFingerprint(std::string_view target) { return "link:" + std::string(target); }

std::shared_ptr<RecordStore> NewDBRecordStore(std::shared_ptr<storage::DB> db) {
  return std::make_shared<DBRecordStore>(std::move(db));
}

Ledger::Ledger(std::string share, Record old) : share_(std::move(share)), old_(std::move(old)) {}

Standing Ledger::At(const std::string& rel) const {
  const std::string path = joinPath(share_, rel);
  Standing out;
  struct stat st;
  // lstat judges a link as itself, not what it points to; a missing path is nothing, any other
  // failure is foreign.
  if (::lstat(path.c_str(), &st) != 0) {
    out.kind = errno == ENOENT ? Standing::kNothing : Standing::kForeign;
    return out;
  }
  bool marked = false;
  if (S_ISLNK(st.st_mode)) {
    char buf[4096];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    // A target that fills the whole buffer may be truncated, so it is treated as foreign instead
    // of being fingerprinted wrongly.
    if (n < 0 || static_cast<size_t>(n) == sizeof buf) {
      out.kind = Standing::kForeign;
      return out;
    }
    out.fingerprint = linkFingerprint(std::string_view(buf, static_cast<size_t>(n)));
    // Every link counts as marked, so an unrecorded link becomes kUnrecorded rather than foreign.
    marked = true;
  } else if (S_ISREG(st.st_mode)) {
    auto content = readOwnFile(path, kMaxEntryBytes);
    if (!content) {
      out.kind = Standing::kForeign;
      return out;
    }
    out.fingerprint = fileFingerprint(*content);
    // The mark is the backend key followed by '=' at the start of any line but the first.
    marked = content->find(std::string("\n") + kBackendKey + "=") != std::string::npos;
  } else {
    out.kind = Standing::kForeign;
    return out;
  }
  // Ours only when recorded at this very path under the fingerprint seen now; a recorded file that
  // changed falls to unrecorded or foreign by its mark.
  if (auto it = old_.paths.find(rel);
      it != old_.paths.end() && it->second.contains(out.fingerprint))
    out.kind = Standing::kOurs;
  else
    out.kind = marked ? Standing::kUnrecorded : Standing::kForeign;
  return out;
}

bool Ledger::Placeable(const std::string& rel, const std::string& fingerprint) const {
  return Placeable(At(rel), fingerprint);
}

bool Ledger::Placeable(const Standing& s, const std::string& fingerprint) const {
  switch (s.kind) {
    case Standing::kNothing:
    case Standing::kOurs:
      return true;
    case Standing::kUnrecorded:
      // An unrecorded entry is taken over only before the record is first settled, and only when
      // it equals exactly what would be placed.
      return !old_.settled && s.fingerprint == fingerprint;
    case Standing::kForeign:
      break;
  }
  return false;
}

void Ledger::Claim(const std::string& rel, const std::string& fingerprint) {
  claims_[rel] = fingerprint;
}

void Ledger::Stage(const std::string& rel, const std::string& fingerprint) {
  staged_[rel] = fingerprint;
}

Record Ledger::Pending() const {
  // Old fingerprints stay beside the new ones, so whether the publish stops before or after a
  // write, what stands at the path counts as ours.
  Record out = old_;
  for (const auto& [rel, fp] : claims_) out.paths[rel].insert(fp);
  for (const auto& [rel, fp] : staged_) out.paths[rel].insert(fp);
  return out;
}

// Old and staged paths are dropped: only what this publish claimed stays ours.
Record Ledger::Final() const {
  Record out;
  out.settled = true;
  for (const auto& [rel, fp] : claims_) out.paths[rel].insert(fp);
  return out;
}

}  // namespace vendaro::xdg
