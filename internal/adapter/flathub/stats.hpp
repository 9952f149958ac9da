// Monthly install counts from the Flathub statistics service, kept for a while per id.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "internal/platform/context.hpp"
#include "internal/platform/http/client.hpp"
#include "internal/platform/time.hpp"

namespace vendaro::flathub {

struct StatsOptions {
  // The web service root; requests go to <root>/api/v2/stats/<id>.
  std::string base_url = "https://flathub.org";
  platform::Duration timeout = std::chrono::seconds(5);
  platform::Duration ttl = std::chrono::hours(12);
  // The clock of the cache; Time::Now when empty.
  std::function<platform::Time()> now{};
};

struct cacheEntry {
  int64_t value = 0;
  platform::Time fetched;
};

// Safe for concurrent use; requests run without the cache lock held.
class Stats {
 public:
  explicit Stats(StatsOptions options = {});

  // Installs in the last month, or 0 when no count can be had. Counts and "no figures"
  // answers (404) are kept for the ttl; failures are not, so the next call asks again.
  int64_t InstallsLastMonth(const platform::Context& ctx, const std::string& app_id);

 private:
  // The count and whether it may be kept.
  std::pair<int64_t, bool> fetch(const platform::Context& ctx, const std::string& app_id) const;
  platform::Time Now() const { return now_ ? now_() : platform::Time::Now(); }

  platform::http::Client client_;
  std::string base_url_;
  platform::Duration ttl_;
  std::function<platform::Time()> now_;
  std::mutex mu_;
  std::map<std::string, cacheEntry> cache_;
};

std::shared_ptr<Stats> NewStats(StatsOptions options = {});

}  // namespace vendaro::flathub
