/*
 * Builds the catalog map and answers its lookups from tables that are never changed once built and
 * are held by shared pointer. New decodes the signing key and fills in defaults before it
 * constructs the Map. The lookups hold the shared lock only long enough to copy the current table
 * pointer. swap, swapAppinfo and touch take the exclusive lock to replace the pointers or the
 * fetch time, so a reader keeps whichever tables it copied until it drops them.
 */
#include "internal/adapter/vendaromap/vendaromap.hpp"

#include <utility>

#include "internal/adapter/vendaromap/verify.hpp"
#include "internal/platform/fs/fs.hpp"

namespace vendaro::vendaromap {

using platform::Result;

// Built once on the first call and returned by reference, so every caller gets the same object.
const platform::Error& ErrNotModified() {
  static const platform::Error err("not modified");
  return err;
}

const platform::Error& ErrNotPublished() {
  static const platform::Error err("not published");
  return err;
}

// For a database at a/b/state.db the cache directory is a/b/vendaromap.
std::string CacheDir(std::string_view state_db_path) {
  return platform::fs::Join(platform::fs::Dir(state_db_path), "vendaromap");
}

Result<std::shared_ptr<Map>> New(std::string url, std::string dir,
                                 std::shared_ptr<platform::Logger> logger, Options opts) {
  // The key is decoded before any default is filled in, so a bad key fails New with the decode
  // error and no Map is built.
  auto key = decodePublicKey(opts.public_key);
  if (!key) return platform::Fail(key.error());
  if (url.empty()) url = std::string(kDefaultURL);
  if (!logger) logger = platform::Logger::Default();
  return std::make_shared<Map>(std::move(url), std::move(dir), std::move(*key), std::move(logger),
                               std::move(opts));
}

// client_ reads opts_.request_timeout. That works because opts_ is declared before client_ in the
// class and so is initialized first.
Map::Map(std::string url, std::string dir, std::string pub_key,
         std::shared_ptr<platform::Logger> logger, Options opts)
    : url_(std::move(url)),
      dir_(std::move(dir)),
      pub_key_(std::move(pub_key)),
      logger_(std::move(logger)),
      opts_(std::move(opts)),
      // Bodies are bounded per request (artifact and signature differ), not by the client.
      client_({.timeout = opts_.request_timeout, .max_body_bytes = 0, .user_agent = kUserAgent}) {}

std::shared_ptr<const index> Map::currentIndex() const {
  std::shared_lock lock(mu_);
  return idx_;
}

platform::Time Map::fetchedAt() const {
  std::shared_lock lock(mu_);
  return fetched_at_;
}

// The lookups copy the reference to the current tables under the lock and read them
// without it: tables are never changed once built, and a refresh replaces them whole.

std::string Map::GroupKey(const api::Backend& backend, const std::string& ref,
                          const std::string& canonical_key) {
  // With no tables loaded yet, every offer stays in its own group, the canonical key.
  const auto idx = currentIndex();
  if (!idx) return canonical_key;
  // Lookups go from most to least specific: this backend's ref, then the ref name as an alias
  // under any backend, then the canonical key as a leaf. The first hit wins.
  const std::string name = normalizeRef(ref);
  if (auto it = idx->byRef.find(refKey(backend, name)); it != idx->byRef.end()) return it->second;
  if (auto it = idx->byAlias.find(name); it != idx->byAlias.end()) return it->second;
  if (auto it = idx->byLeaf.find(canonical_key); it != idx->byLeaf.end()) return it->second;
  return canonical_key;
}

bool Map::Suppressed(const api::Backend& backend, const std::string& ref) {
  const auto idx = currentIndex();
  if (!idx) return false;
  // An offer is dropped when its backend and ref are blocked outright, or when they map to a group
  // that is hidden.
  const std::string key = refKey(backend, normalizeRef(ref));
  if (idx->blocked.contains(key)) return true;
  auto it = idx->byRef.find(key);
  return it != idx->byRef.end() && idx->hidden.contains(it->second);
}

bool Map::Hidden(const std::string& key) {
  const auto idx = currentIndex();
  // False when no tables are loaded yet.
  return idx && idx->hidden.contains(key);
}

std::optional<port::AppInfo> Map::Describe(const std::string& key) {
  std::shared_ptr<const appinfoIndex> info;
  {
    std::shared_lock lock(mu_);
    info = info_;
  }
  // Appinfo has its own tables, so it can be absent while mappings are loaded. No tables and no
  // entry both give nothing.
  if (!info) return std::nullopt;
  auto it = info->apps.find(key);
  if (it == info->apps.end()) return std::nullopt;
  return it->second;
}

// The old tables are freed after the lock is released, so lookups never wait for that.

void Map::swap(std::shared_ptr<const index> idx, platform::Time fetched_at, bool from_cache) {
  std::unique_lock lock(mu_);
  // The displaced pointer is held in old and released when the function returns, after the unlock.
  // If it was the last reference, the tables are freed outside the lock.
  auto old = std::exchange(idx_, std::move(idx));
  fetched_at_ = fetched_at;
  // Recorded together with the tables, so whether an ETag may be sent always matches the mappings
  // in use.
  mappings_cached_ = from_cache;
  lock.unlock();
}

void Map::swapAppinfo(std::shared_ptr<const appinfoIndex> info) {
  std::unique_lock lock(mu_);
  auto old = std::exchange(info_, std::move(info));
  lock.unlock();
}

void Map::touch(platform::Time fetched_at) {
  std::unique_lock lock(mu_);
  // Only the fetch time moves; no table is replaced.
  fetched_at_ = fetched_at;
}

}  // namespace vendaro::vendaromap
