/*
 * Builds the AppImage backend adapter and holds two pieces of state it shares between calls:
 * per-name locks, so that only one caller at a time holds a given name, and a single feed URL
 * guarded by its own mutex. New prepares a scope before any change can run (paths, schema
 * migration, removal of files left by interrupted changes, moving entries into exports, removal of
 * stale staging files) and only then constructs the Adapter. The repository calls read, replace or
 * reset that one feed URL, and Refresh fetches from it into the database.
 */
#include "internal/adapter/appimage/appimage.hpp"

#include "internal/adapter/appimage/catalog.hpp"
#include "internal/adapter/appimage/leftovers.hpp"
#include "internal/adapter/appimage/migrate.hpp"
#include "internal/adapter/appimage/pending.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::appimage {

using platform::Context;
using platform::Fail;
using platform::Ok;
using platform::Result;
using platform::Status;

std::string hubFeedURL() { return std::string(kHubRoot) + "/feed.json"; }

Result<nameLocks::Held> nameLocks::Lock(const Context& ctx, const std::string& name) {
  // Woken by a release or by the end of the context (made before mu_ is taken: a context
  // that has ended runs the callback at once).
  std::stop_callback wake(ctx.StopToken(), [this] {
    // The callback takes mu_ before notifying, so a waiter that has checked ctx.Err but not yet
    // entered cv_.wait cannot miss the wake-up.
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  // waiting_ keeps one entry per waiter, and each waiter erases exactly its own, so two callers
  // blocked on one name make Waiting return 2.
  const auto waiting = waiting_.insert(name);
  // notify_all wakes waiters of every name, and timed waits return on their own, so the name is
  // checked again after each wake.
  while (held_.contains(name)) {
    if (auto err = ctx.Err()) {
      waiting_.erase(waiting);
      return Fail(*err);
    }
    // With a deadline, the wait lasts at most the time left and the next pass then finds ctx.Err
    // set; without a deadline, only a release or the stop callback ends it.
    if (auto left = ctx.Remaining()) {
      cv_.wait_for(lock, *left);
    } else {
      cv_.wait(lock);
    }
  }
  waiting_.erase(waiting);
  // Still under mu_, so the check that the name is free and the claim happen as one step.
  held_.insert(name);
  return Held(this, name);
}

std::optional<nameLocks::Held> nameLocks::TryLock(const std::string& name) {
  std::lock_guard lock(mu_);
  if (held_.contains(name)) return std::nullopt;
  held_.insert(name);
  return Held(this, name);
}

size_t nameLocks::Waiting(const std::string& name) const {
  std::lock_guard lock(mu_);
  return waiting_.count(name);
}

nameLocks::Held::~Held() {
  // A Held without an owner has nothing to release.
  if (owner_ == nullptr) return;
  {
    std::lock_guard lock(owner_->mu_);
    owner_->held_.erase(name_);
  }
  // The notify comes after mu_ is dropped; every waiter wakes and checks its own name again.
  owner_->cv_.notify_all();
}

// A negative versions_kept is stored as 0, and an empty conflict mode becomes kConflictError.
Adapter::Adapter(api::Scope scope, std::shared_ptr<port::OperationEmitter> emitter,
                 std::shared_ptr<storage::DB> db, scopePaths paths, std::string storage_dir,
                 int64_t versions_kept, api::ConflictMode conflict,
                 std::shared_ptr<UpdateProviders> providers)
    : scope_(std::move(scope)),
      emitter_(std::move(emitter)),
      db_(std::move(db)),
      paths_(std::move(paths)),
      storageDir_(std::move(storage_dir)),
      versionsKept_(versions_kept < 0 ? 0 : versions_kept),
      conflict_(conflict.empty() ? api::ConflictMode(api::kConflictError) : std::move(conflict)),
      providers_(std::move(providers)),
      feedURL_(hubFeedURL()) {}

Result<std::shared_ptr<Adapter>> New(const api::Scope& scope,
                                     std::shared_ptr<port::OperationEmitter> emitter,
                                     std::shared_ptr<storage::DB> db,
                                     const std::string& storage_dir, int64_t versions_kept,
                                     const api::ConflictMode& conflict,
                                     std::shared_ptr<platform::Logger> logger,
                                     std::shared_ptr<UpdateProviders> providers) {
  auto paths = pathsFor(scope, storage_dir);
  if (!paths) return Fail(paths.error());
  if (auto st = migrateSchema(*db); !st) return Fail(st.error());
  // No change runs yet: files that a killed daemon placed or left unlisted go first.
  if (const int swept = sweepPending(*db); swept > 0) {
    (logger ? logger : platform::Logger::Default())
        ->Info("removed appimage files of interrupted changes",
               {{"paths", swept}, {"scope", scope}});
  }
  auto moved = moveIntoExports(*db, *paths);
  if (!moved.status)
    return Fail(platform::Wrap("appimage exports migration", moved.status.error()));
  // The logger is defaulted here because the sweep above only chose a default inline for its own
  // message.
  if (!logger) logger = platform::Logger::Default();
  if (moved.moved > 0) {
    logger->Info("moved appimage entries into exports", {{"paths", moved.moved}, {"scope", scope}});
  }
  // No install runs yet: every staging file is what a killed daemon left.
  if (const int stale = removeStaleStaging(paths->appsDir); stale > 0) {
    logger->Info("removed appimage staging files of interrupted installs",
                 {{"paths", stale}, {"scope", scope}});
  }
  if (!providers) providers = defaultProviders();
  return std::make_shared<Adapter>(scope, std::move(emitter), std::move(db), std::move(*paths),
                                   storage_dir, versions_kept, conflict, std::move(providers));
}

api::BackendInfo Adapter::Info(const Context&) {
  api::BackendInfo info;
  info.Backend = kBackend;
  info.Available = true;
  info.Version = "1";
  info.Scope = scope_;
  return info;
}

std::string Adapter::feedURL() const {
  std::lock_guard lock(feedMu_);
  return feedURL_;
}

Result<std::vector<api::Repository>> Adapter::ListRepositories(const Context&) {
  api::Repository repo;
  repo.ID = "appimagehub";
  repo.Name = "AppImageHub";
  repo.URL = feedURL();
  repo.Backend = kBackend;
  repo.Scope = scope_;
  repo.Enabled = true;
  return std::vector<api::Repository>{repo};
}

Status Adapter::AddRepository(const Context&, const std::string&, const std::string& url) {
  if (url.empty()) return Fail("feed url required");
  // Only http and https are fetched: anything else would fail on every refresh.
  const std::string scheme = platform::ToLower(url.substr(0, url.find(':')));
  if (url.find("://") == std::string::npos || (scheme != "http" && scheme != "https")) {
    return Fail(platform::Errorf("feed url must be http or https: {}", platform::QuoteCut(url)));
  }
  std::lock_guard lock(feedMu_);
  // The repository name argument is ignored; there is only one feed, and this URL replaces it.
  feedURL_ = url;
  return Ok();
}

Status Adapter::RemoveRepository(const Context&, const std::string&) {
  std::lock_guard lock(feedMu_);
  // Removing the repository brings back the hub feed instead of leaving the adapter without a
  // feed.
  feedURL_ = hubFeedURL();
  return Ok();
}

Status Adapter::Refresh(const Context& ctx) {
  // feedURL() returns a copy taken under feedMu_, so the fetch runs without holding the lock.
  auto n = fetchAndStoreFeed(ctx, *db_, feedURL());
  if (!n) return Fail(n.error());
  return Ok();
}

void Adapter::SetGitHubToken(const std::string& token) {
  // When there are no providers, the token is dropped.
  if (providers_) providers_->SetGitHubToken(token);
}

}  // namespace vendaro::appimage
