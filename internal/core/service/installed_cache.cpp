/*
 * Keeps one entry per backend under one mutex. An entry is returned only while both its stamp and
 * its generation still match. Invalidate bumps the generation and also drops every entry.
 */
#include "internal/core/service/installed_cache.hpp"

namespace vendaro::service {

void InstalledCache::Invalidate() {
  std::lock_guard lock(mu_);
  ++generation_;
  entries_.clear();
}

uint64_t InstalledCache::Generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

std::optional<std::shared_ptr<const InstalledSet>> InstalledCache::Get(
    const std::string& backend, const std::string& stamp) const {
  const auto now = now_();
  std::lock_guard lock(mu_);
  auto it = entries_.find(backend);
  if (it == entries_.end() || it->second.stamp != stamp || it->second.generation != generation_) {
    return std::nullopt;
  }
  // A null set is a failed listing that lapses kFailureKept after Put: put at t, it is still
  // returned at t+9.999s and gone at t+10s.
  if (!it->second.set && now - it->second.failed_at >= kFailureKept) return std::nullopt;
  return it->second.set;
}

void InstalledCache::Put(const std::string& backend, const std::string& stamp, uint64_t generation,
                         std::shared_ptr<const InstalledSet> set) {
  const auto now = now_();
  std::lock_guard lock(mu_);
  // Comparing with the caller's earlier Generation read drops a set that may predate an
  // operation's end.
  if (generation != generation_) return;  // an operation ended while the list was read
  entries_[backend] = entry{stamp, generation, std::move(set), now};
}

}  // namespace vendaro::service
