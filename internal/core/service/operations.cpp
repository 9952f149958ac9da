/*
 * Tracks each operation from Begin to expiry. Begin records a pending entry, counted per caller
 * when the context names one. Run queues the body until running_ grants a place, and Started runs
 * it on pool_. When the body returns, settle records and emits the outcome, the place goes back so
 * queued bodies can start, the after-operation hook runs, and expireLater schedules removal of the
 * record. mu_ guards records and the hook, run_mu_ the queue and places, hook_mu_ the hook's rerun
 * flags.
 */
#include "internal/core/service/operations.hpp"

#include <algorithm>
#include <mutex>

#include "internal/core/service/guard.hpp"
#include "internal/platform/strings.hpp"
#include "internal/platform/uuid.hpp"

namespace vendaro::service {

namespace {

bool Finished(const api::Operation& op) {
  return op.State == api::kStateCompleted || op.State == api::kStateFailed;
}

}  // namespace

// A max_running of zero is raised to one.
Operations::Operations(Key, std::shared_ptr<port::OperationEmitter> emitter,
                       std::shared_ptr<platform::Logger> logger, OperationsOptions options)
    : emitter_(std::move(emitter)),
      logger_(std::move(logger)),
      options_(options),
      running_(std::max<std::size_t>(1, options.max_running)),
      // One worker more than run at once: the one that runs the hook after its operation has
      // given back its place.
      pool_(platform::PoolOptions{
          .min_workers = 0, .max_workers = std::max<std::size_t>(1, options.max_running) + 1}) {
  // life_ is the parent of every body's context, so Stop cancels all running bodies through it.
  auto [life, end] = platform::WithCancel(platform::Context::Background());
  life_ = life;
  end_life_ = end;
}

void Operations::Stop() { end_life_(); }

std::shared_ptr<Operations> NewOperations(std::shared_ptr<port::OperationEmitter> emitter,
                                          std::shared_ptr<platform::Logger> logger,
                                          OperationsOptions options) {
  return std::make_shared<Operations>(Operations::Key(), std::move(emitter), std::move(logger),
                                      options);
}

void Operations::SetAfterOperation(Hook hook) {
  std::unique_lock lock(mu_);
  on_finish_ = std::move(hook);
}

namespace {

api::Operation NewRecord(const api::OperationType& type, const std::string& package_id,
                         const api::Backend& backend, const api::Scope& scope) {
  api::Operation op;
  op.ID = platform::NewUUID();
  op.Type = type;
  op.PackageID = platform::Cut(package_id, Operations::kMaxPackageText);
  op.Backend = backend;
  op.Scope = scope;
  op.State = api::kStatePending;
  op.Progress = 0;
  return op;
}

}  // namespace

const platform::Error& ErrTooManyOperations() {
  static const platform::Error err("too many operations under way for this caller");
  return err;
}

std::string Operations::Begin(const api::OperationType& type, const std::string& package_id,
                              const api::Backend& backend, const api::Scope& scope) {
  auto op = NewRecord(type, package_id, backend, scope);
  std::unique_lock lock(mu_);
  return record(std::move(op), "");
}

platform::Result<std::string> Operations::Begin(const platform::Context& ctx,
                                                const api::OperationType& type,
                                                const std::string& package_id,
                                                const api::Backend& backend,
                                                const api::Scope& scope) {
  auto op = NewRecord(type, package_id, backend, scope);
  const std::string& caller = ctx.Caller();
  std::unique_lock lock(mu_);
  // An empty caller skips the limit; a caller already at kMaxOperationsPerCaller unfinished
  // operations gets ErrTooManyOperations and nothing is recorded.
  if (!caller.empty()) {
    auto it = by_caller_.find(caller);
    if (it != by_caller_.end() && it->second.unfinished >= kMaxOperationsPerCaller) {
      return platform::Fail(ErrTooManyOperations());
    }
  }
  return record(std::move(op), caller);
}

// Runs under mu_; owner_ lets finished and Expire reach a caller's counts from an id alone.
std::string Operations::record(api::Operation op, const std::string& caller) {
  std::string id = op.ID;
  active_.insert_or_assign(id, std::move(op));
  if (!caller.empty()) {
    ++by_caller_[caller].unfinished;
    owner_[id] = caller;
  }
  return id;
}

// Reached once per operation, since settle calls it only when a record first finishes.
void Operations::finished(const std::string& id) {
  auto owner = owner_.find(id);
  if (owner == owner_.end()) return;
  auto it = by_caller_.find(owner->second);
  if (it == by_caller_.end()) return;
  callerRecords& mine = it->second;
  if (mine.unfinished > 0) --mine.unfinished;
  mine.finished.push_back(id);
  if (mine.finished.size() <= kMaxOperationsPerCaller) return;
  // Past kMaxOperationsPerCaller finished records, the oldest is dropped at once, so Get stops
  // seeing it before its expiry timer fires.
  const std::string oldest = std::move(mine.finished.front());
  mine.finished.pop_front();
  active_.erase(oldest);
  owner_.erase(oldest);
}

// Queues first, so an operation without a place waits in waiting_ until one is given back.
void Operations::Run(const platform::Context& ctx, const std::string& id, Body body) {
  {
    std::lock_guard lock(run_mu_);
    waiting_.push_back({ctx.Caller(), ctx, id, std::move(body)});
  }
  StartWaiting();
}

void Operations::StartWaiting() {
  std::vector<Waiting> start;
  {
    std::lock_guard lock(run_mu_);
    // Scans the whole queue in order, so one caller at its limit does not hold up a later entry of
    // another caller.
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      const bool taken =
          it->caller.empty() ? running_.TryTakeAny(it->caller) : running_.TryTake(it->caller);
      if (!taken) {
        ++it;
        continue;
      }
      start.push_back(std::move(*it));
      it = waiting_.erase(it);
    }
  }
  // Started runs after run_mu_ is released, because a refused submission takes run_mu_ again.
  for (auto& w : start) Started(w.caller, w.ctx, w.id, std::move(w.body));
}

void Operations::Started(const std::string& caller, const platform::Context& ctx,
                         const std::string& id, Body body) {
  auto queued = pool_.Submit([self = shared_from_this(), caller, ctx, id, body = std::move(body)] {
    // The body's context descends from life_, not ctx, so it outlives the request; it keeps only
    // ctx's deadline, and ctx's stop token is linked below.
    auto [c, cancel] = ctx.Deadline() ? platform::WithDeadline(self->life_, *ctx.Deadline())
                                      : platform::WithCancel(self->life_);
    std::stop_callback<std::function<void()>> link(ctx.StopToken(), cancel);
    platform::Status result = Guarded([&] { return body(c); });
    cancel();
    // The place goes back before the hook runs: a hook that waits (a publish under way) holds
    // up no operation of this caller or any other.
    try {
      self->settle(id, result);
    } catch (...) {
      // settle shields its own steps; nothing may end the process from here.
    }
    {
      std::lock_guard lock(self->run_mu_);
      self->running_.Give(caller);
    }
    self->StartWaiting();
    try {
      self->RunHook();
      self->expireLater(id);
    } catch (...) {
      // Both shield their own steps, as above.
    }
  });
  // A refused task gives back the place taken in StartWaiting and fails the operation with the
  // wrapped submission error.
  if (!queued) {
    {
      std::lock_guard lock(run_mu_);
      running_.Give(caller);
    }
    Complete(id, platform::Fail(platform::Wrap("start operation", queued.error())));
  }
}

// Only an unfinished record changes, and its first report moves it from pending to running; the
// signal is emitted outside mu_ whatever the record's state.
void Operations::Progress(const std::string& id, double progress, const std::string& status) {
  {
    std::unique_lock lock(mu_);
    if (auto it = active_.find(id); it != active_.end() && !Finished(it->second)) {
      it->second.State = api::kStateRunning;
      it->second.Progress = progress;
      it->second.Status = status;
    }
  }
  if (emitter_) emitter_->EmitProgress(id, progress, status);
}

void Operations::Complete(const std::string& id, const platform::Status& result) {
  settle(id, result);
  RunHook();
  expireLater(id);
}

void Operations::settle(const std::string& id, const platform::Status& result) {
  const std::string text =
      result ? std::string() : platform::Cut(result.error().What(), kMaxErrorText);
  {
    std::unique_lock lock(mu_);
    if (auto it = active_.find(id); it != active_.end()) {
      // was_open keeps a second settle of the same id from touching the caller's counts.
      const bool was_open = !Finished(it->second);
      if (result) {
        it->second.State = api::kStateCompleted;
        it->second.Progress = 1.0;
      } else {
        it->second.State = api::kStateFailed;
        it->second.Error = text;
      }
      if (was_open) finished(id);
    }
  }
  if (!result && logger_) {
    logger_->Warn("operation failed", {{"operation", id}, {"error", text}});
  }
  if (emitter_) {
    auto sent = Guarded([&]() -> platform::Status {
      if (!result) {
        // A license failure also emits a license-required signal, before the completion signal.
        if (const auto* lic = platform::As<api::LicenseAcceptanceError>(result.error())) {
          emitter_->EmitLicenseRequired(id, lic->Backend, lic->Packages);
        }
      }
      emitter_->EmitCompleted(id, result.has_value(), text);
      return platform::Ok();
    });
    if (!sent && logger_)
      logger_->Warn("completion signal failed", {{"operation", id}, {"error", sent.error()}});
  }
}

void Operations::expireLater(const std::string& id) {
  // Holds only a weak reference, so a timer firing after Operations is gone does nothing.
  auto expire = [weak = weak_from_this(), id] {
    if (auto self = weak.lock()) self->Expire(id);
  };
  if (options_.schedule) {
    options_.schedule(options_.expiry, std::move(expire));
  } else {
    platform::TimerQueue::Default().After(options_.expiry, std::move(expire));
  }
}

void Operations::RunHook() {
  {
    std::lock_guard lock(hook_mu_);
    // One hook at a time: a call arriving mid-run only sets hook_again_. Three operations ending
    // during one run cause one rerun, not three.
    if (hook_running_) {
      hook_again_ = true;
      return;
    }
    hook_running_ = true;
  }
  while (true) {
    Hook hook;
    {
      // Copied under mu_ and called without it, so SetAfterOperation may replace the hook
      // meanwhile; the next round picks up the new one.
      std::shared_lock lock(mu_);
      hook = on_finish_;
    }
    if (hook) {
      auto st = Guarded([&]() -> platform::Status {
        hook();
        return platform::Ok();
      });
      if (!st && logger_) logger_->Warn("after-operation hook failed", {{"error", st.error()}});
    }
    std::lock_guard lock(hook_mu_);
    if (!hook_again_) {
      hook_running_ = false;
      return;
    }
    hook_again_ = false;
  }
}

void Operations::Expire(const std::string& id) {
  std::unique_lock lock(mu_);
  active_.erase(id);
  auto owner = owner_.find(id);
  if (owner == owner_.end()) return;
  if (auto it = by_caller_.find(owner->second); it != by_caller_.end()) {
    auto& kept = it->second.finished;
    kept.erase(std::remove(kept.begin(), kept.end(), id), kept.end());
    // A caller with no records left and nothing unfinished is forgotten.
    if (kept.empty() && it->second.unfinished == 0) by_caller_.erase(it);
  }
  owner_.erase(owner);
}

bool Operations::InFlight() const {
  std::shared_lock lock(mu_);
  for (const auto& [id, op] : active_) {
    if (!Finished(op)) return true;
  }
  return false;
}

std::vector<api::Operation> Operations::ListActive() const {
  std::vector<api::Operation> out;
  std::shared_lock lock(mu_);
  for (const auto& [id, op] : active_) {
    if (!Finished(op)) out.push_back(op);
  }
  return out;
}

bool Operations::HasActive(const api::OperationType& type) const {
  std::shared_lock lock(mu_);
  for (const auto& [id, op] : active_) {
    if (op.Type == type && !Finished(op)) return true;
  }
  return false;
}

// Unlike ListActive, finished records are returned too, until removed.
std::optional<api::Operation> Operations::Get(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = active_.find(id);
  if (it == active_.end()) return std::nullopt;
  return it->second;
}

}  // namespace vendaro::service
