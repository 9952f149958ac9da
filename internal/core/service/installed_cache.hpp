// What each backend has installed, as search marks it, kept between searches while the
// backend's installation is unchanged: the same stamp from the backend, and none of our own
// operations ended since the set was read. A listing that failed is kept the same way, for a
// while only, so that a tool that cannot list (no profile yet) does not run at every search
// and a passing failure does not cost the marks for long.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "internal/core/service/search.hpp"

namespace vendaro::service {

class InstalledCache {
 public:
  using Clock = std::chrono::steady_clock;
  // How long a failed listing is kept.
  static constexpr std::chrono::seconds kFailureKept{10};

  explicit InstalledCache(std::function<Clock::time_point()> now = Clock::now)
      : now_(std::move(now)) {}

  // Counts the end of one of our operations: every kept set is stale from now on.
  void Invalidate();
  // Our operations ended so far; read before a list is taken, handed to Put with it.
  uint64_t Generation() const;

  // What was kept of backend at stamp, when no operation of ours has ended since: its set, or
  // null for a listing that failed less than kFailureKept ago. None when nothing is kept.
  std::optional<std::shared_ptr<const InstalledSet>> Get(const std::string& backend,
                                                         const std::string& stamp) const;
  // Keeps set (null: the listing failed), read at stamp in generation, unless an operation
  // has ended meanwhile.
  void Put(const std::string& backend, const std::string& stamp, uint64_t generation,
           std::shared_ptr<const InstalledSet> set);

 private:
  struct entry {
    std::string stamp;
    uint64_t generation = 0;
    std::shared_ptr<const InstalledSet> set;
    Clock::time_point failed_at{};  // for a failed listing
  };
  std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  uint64_t generation_ = 0;
  std::unordered_map<std::string, entry> entries_;
};

}  // namespace vendaro::service
