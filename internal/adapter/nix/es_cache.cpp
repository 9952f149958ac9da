#include "internal/adapter/nix/es_cache.hpp"

#include "internal/platform/json.hpp"
#include "internal/platform/time.hpp"

namespace vendaro::nix {

namespace {

constexpr int64_t kFreshSeconds = 6 * 60 * 60;

constexpr char kSchema[] =
    "CREATE TABLE IF NOT EXISTS nix_es_cache ("
    " idx TEXT NOT NULL,"
    " attr TEXT NOT NULL,"
    " pkg_json TEXT NOT NULL,"
    " fetched_at INTEGER NOT NULL,"
    " PRIMARY KEY (idx, attr))";

// Written at most 6 h before t. A row dated after t (written while the clock was set
// forward, or damaged) is stale too: it would stay fresh, and kept, while it is ahead.
bool fresh(int64_t fetched_at, int64_t t) {
  return fetched_at <= t && fetched_at >= t - kFreshSeconds;
}

}  // namespace

platform::Result<std::shared_ptr<esStore>> newESStore(std::shared_ptr<storage::DB> db) {
  if (!db) return std::shared_ptr<esStore>();
  if (auto r = db->Exec(kSchema); !r) {
    return platform::Fail(platform::Wrap("nix es cache schema", r.error()));
  }
  auto store = std::make_shared<esStore>(std::move(db));
  store->now = [] { return platform::Time::Now().Unix(); };
  return store;
}

std::optional<api::Package> esStore::Get(const platform::Context&, const std::string& index,
                                         const std::string& attr) const {
  auto rows = db_->Query("SELECT pkg_json, fetched_at FROM nix_es_cache WHERE idx = ? AND attr = ?",
                         {index, attr});
  if (!rows || rows->empty()) return std::nullopt;
  const auto& row = rows->front();
  if (!fresh(row[1].Int(), now())) return std::nullopt;
  api::Package pkg;
  if (!platform::DecodeJson(row[0].Text(), pkg)) return std::nullopt;
  return pkg;
}

void esStore::Put(const platform::Context&, const std::string& index, const std::string& attr,
                  const api::Package& pkg) const {
  std::string json;
  try {
    json = platform::EncodeJson(pkg);
  } catch (const std::exception&) {
    return;
  }
  // A stale row is never answered again, and the rows of a search index that is no longer
  // asked (the channel moved on) are never replaced: each write drops those.
  const int64_t t = now();
  (void)db_->Exec("DELETE FROM nix_es_cache WHERE fetched_at < ? OR fetched_at > ?",
                  {t - kFreshSeconds, t});
  (void)db_->Exec(
      "INSERT INTO nix_es_cache (idx, attr, pkg_json, fetched_at) VALUES (?, ?, ?, ?)"
      " ON CONFLICT (idx, attr) DO UPDATE SET pkg_json = excluded.pkg_json,"
      " fetched_at = excluded.fetched_at",
      {index, attr, json, t});
}

}  // namespace vendaro::nix
