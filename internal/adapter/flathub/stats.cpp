/*
 * Fetches an app's last-month install count from Flathub's stats endpoint and caches each answer
 * per app id for the configured ttl. InstallsLastMonth looks in the cache under the mutex, calls
 * fetch outside it, and stores only answers that fetch marks cacheable. An answer that is not
 * cacheable returns 0 and is tried again on the next call.
 */
#include "internal/adapter/flathub/stats.hpp"

#include "internal/platform/json.hpp"
#include "internal/platform/log.hpp"

namespace vendaro::flathub {

namespace {

// An answer is a few dozen bytes; anything far larger is not one.
constexpr platform::JsonBounds kAnswerBounds{.max_bytes = 1 << 20, .max_items = 1000};

}  // namespace

// The client's body cap equals the JSON byte bound, so the client and the parser share one size
// limit.
Stats::Stats(StatsOptions options)
    : client_({.timeout = options.timeout, .max_body_bytes = kAnswerBounds.max_bytes}),
      base_url_(std::move(options.base_url)),
      ttl_(options.ttl),
      now_(std::move(options.now)) {}

std::shared_ptr<Stats> NewStats(StatsOptions options) {
  return std::make_shared<Stats>(std::move(options));
}

int64_t Stats::InstallsLastMonth(const platform::Context& ctx, const std::string& app_id) {
  // An empty id gets 0 with no request and no cache entry.
  if (app_id.empty()) return 0;
  {
    std::lock_guard lock(mu_);
    auto it = cache_.find(app_id);
    // With a ttl of one hour, an entry fetched 59 minutes ago is answered from the cache, while
    // one fetched 61 minutes ago is fetched again.
    if (it != cache_.end() && Now().Sub(it->second.fetched) < ttl_) return it->second.value;
  }
  // The lock is not held during the request, so two callers may fetch the same id at once; the
  // later store wins.
  const auto [count, cacheable] = fetch(ctx, app_id);
  if (!cacheable) return 0;
  std::lock_guard lock(mu_);
  cache_[app_id] = cacheEntry{count, Now()};
  return count;
}

std::pair<int64_t, bool> Stats::fetch(const platform::Context& ctx,
                                      const std::string& app_id) const {
  // The id is one path segment whatever it holds.
  auto resp =
      client_.Get(ctx, base_url_ + "/api/v2/stats/" + platform::http::EscapePathSegment(app_id));
  if (!resp) return {0, false};
  // A 404 means the app has no stats; that zero is cached, so the app is not asked for again until
  // the ttl passes.
  if (resp->status == 404) return {0, true};
  if (resp->status != 200) return {0, false};
  auto doc = platform::ParseJson(resp->body, kAnswerBounds);
  if (!doc) {
    platform::Logger::Default()->Warn("flathub stats answer not decoded",
                                      {{"app_id", app_id}, {"error", doc.error()}});
    return {0, false};
  }
  if (doc->is_null()) return {0, true};
  if (!doc->is_object()) return {0, false};
  auto it = doc->find("installs_last_month");
  if (it == doc->end() || it->is_null()) return {0, true};
  if (it->is_number_integer()) {
    // A count above INT64_MAX cannot be returned as int64_t, so it counts as a bad answer and is
    // not cached.
    if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) return {0, false};
    return {it->get<int64_t>(), true};
  }
  // Any other kind of value, such as a float or a string, is rejected without caching.
  return {0, false};
}

}  // namespace vendaro::flathub
