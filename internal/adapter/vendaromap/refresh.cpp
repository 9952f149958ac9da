// Refreshing the map: the age check, the two artifact refreshes and the hourly task.
#include <exception>

#include "internal/adapter/vendaromap/vendaromap.hpp"
#include "internal/adapter/vendaromap/verify.hpp"
#include "internal/platform/pool.hpp"
#include "internal/platform/timer.hpp"

namespace vendaro::vendaromap {

using platform::Attr;
using platform::Fail;
using platform::Result;
using platform::Status;
using platform::TimerQueue;

Status Map::Refresh(const platform::Context& ctx) {
  std::lock_guard one_at_a_time(refresh_mu_);
  // Compared as points in time: the span since the zero time does not fit a Duration. Data
  // dated in the future (a clock set back, a cache file touched) counts as stale.
  const platform::Time t = now(), fetched = fetchedAt();
  if (fetched <= t && t < fetched.Add(kMaxAge)) return {};
  if (auto st = refreshMappings(ctx); !st) return st;
  return refreshAppinfo(ctx);
}

// Fetches, verifies, parses and caches one artifact. A failure of the download itself
// ("not modified" among them) is returned unchanged; nothing that fails to verify or parse
// is cached. An artifact generated before the one in use (in_use) or before any accepted
// earlier (accepted) is refused: whoever can serve old signed files must not undo later
// entries with them.
template <class Parsed>
Result<Parsed> Map::fetchArtifact(const platform::Context& ctx, std::string_view name,
                                  bool conditional, Result<Parsed> (*parse)(std::string_view),
                                  std::string_view write_failed, platform::Time in_use) {
  platform::Time& newest = accepted(name);
  // The artifact in use was generated before one accepted earlier (a cached file swapped for
  // an older one, or a save cut short): the ETag beside it may be the newer one's, and asked
  // with it the service would keep the older in use. Ask for the artifact whole.
  if (in_use < newest) {
    in_use = newest;
    conditional = false;
  }
  auto d = fetch(ctx, name, conditional);
  if (!d) return Fail(d.error());
  auto content = verified(d->artifact, d->signature, pub_key_);
  if (!content) return Fail(content.error());
  auto parsed = parse(*content);
  if (!parsed) return Fail(parsed.error());
  if (parsed->generated < in_use) {
    const std::string generated = parsed->generated.RFC3339(), kept = in_use.RFC3339();
    logger_->Warn("vendaro map artifact older than the one in use; kept the one in use",
                  {Attr("artifact", name), Attr("generated", generated), Attr("in_use", kept)});
    return Fail(
        platform::Errorf("{} generated {}, before the one in use ({})", name, generated, kept));
  }
  newest = parsed->generated;
  if (auto st = persist(name, *d, newest); !st) {
    logger_->Warn(write_failed, {Attr("error", st.error())});
  }
  return parsed;
}

Status Map::refreshMappings(const platform::Context& ctx) {
  bool conditional = false;
  platform::Time in_use;
  {
    std::shared_lock lock(mu_);
    conditional = mappings_cached_;
    if (idx_) in_use = idx_->generated;
  }
  auto idx = fetchArtifact(ctx, kMappings, conditional, parseArtifact,
                           "vendaro map cache write failed", in_use);
  if (!idx) {
    if (!idx.error().SameAs(ErrNotModified())) return Fail(idx.error());
    touch(now());
    return {};
  }
  swap(std::make_shared<const index>(std::move(*idx)), now(), true);
  // The configured URL may carry a password.
  logger_->Info("vendaro map refreshed",
                {Attr("url", platform::http::Redacted(artifactURL(kMappings)))});
  return {};
}

Status Map::refreshAppinfo(const platform::Context& ctx) {
  bool conditional = false;
  platform::Time in_use;
  {
    std::shared_lock lock(mu_);
    conditional = info_ != nullptr;
    if (info_) in_use = info_->generated;
  }
  auto info =
      fetchArtifact(ctx, kAppinfo, conditional, parseAppinfo, "appinfo cache write failed", in_use);
  if (!info) {
    // No appinfo on the server is normal; the last one stays in use.
    const auto& err = info.error();
    if (err.SameAs(ErrNotModified()) || platform::Is(err, ErrNotPublished())) return {};
    return Fail(err);
  }
  const size_t apps = info->apps.size();
  swapAppinfo(std::make_shared<const appinfoIndex>(std::move(*info)));
  logger_->Info("appinfo refreshed", {Attr("apps", apps)});
  return {};
}

// The refresh task: the first refresh at once, then a tick every opts_.tick on the process
// timer thread until ctx ends. A tick only hands the refresh to a task of its own, so the
// timer thread is never held up by the network; a tick that finds the previous refresh
// still running is skipped.
void Map::Start(const platform::Context& ctx) {
  runRefresh(ctx);
  tickAt(ctx, TimerQueue::Clock::now() +
                  std::chrono::duration_cast<TimerQueue::Clock::duration>(opts_.tick));
}

void Map::tickAt(platform::Context ctx, TimerQueue::Clock::time_point when) {
  TimerQueue::Default().At(when, [self = shared_from_this(), ctx, when] {
    if (ctx.Done()) return;  // the ticker stops
    self->tickAt(ctx,
                 when + std::chrono::duration_cast<TimerQueue::Clock::duration>(self->opts_.tick));
    self->runRefresh(ctx);
  });
}

void Map::runRefresh(const platform::Context& ctx) {
  if (refreshing_.exchange(true)) return;
  auto queued = platform::TaskPool::Default().Submit([self = shared_from_this(), ctx] {
    try {
      if (auto st = self->Refresh(ctx); !st) {
        self->logger_->Warn("vendaro map refresh failed", {Attr("error", st.error())});
      }
    } catch (const std::exception& e) {
      self->logger_->Warn("vendaro map refresh failed", {Attr("error", e.what())});
    } catch (...) {
      self->logger_->Warn("vendaro map refresh failed", {Attr("error", "unknown exception")});
    }
    self->refreshing_ = false;
  });
  if (!queued) {
    logger_->Warn("vendaro map refresh failed", {Attr("error", queued.error())});
    refreshing_ = false;
  }
}

}  // namespace vendaro::vendaromap
