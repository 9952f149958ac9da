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

Operations::Operations(Key, std::shared_ptr<port::OperationEmitter> emitter,
                       std::shared_ptr<platform::Logger> logger, OperationsOptions options)
    : emitter_(std::move(emitter)),
      logger_(std::move(logger)),
      options_(options),
      running_(std::max<std::size_t>(1, options.max_running)),
      pool_(platform::PoolOptions{.min_workers = 0,
                                  .max_workers = std::max<std::size_t>(1, options.max_running)}) {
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

std::string Operations::Begin(const api::OperationType& type, const std::string& package_id,
                              const api::Backend& backend, const api::Scope& scope) {
  api::Operation op;
  op.ID = platform::NewUUID();
  op.Type = type;
  op.PackageID = platform::Cut(package_id, kMaxPackageText);
  op.Backend = backend;
  op.Scope = scope;
  op.State = api::kStatePending;
  op.Progress = 0;
  std::string id = op.ID;
  std::unique_lock lock(mu_);
  active_.insert_or_assign(id, std::move(op));
  return id;
}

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
  for (auto& w : start) Started(w.caller, w.ctx, w.id, std::move(w.body));
}

void Operations::Started(const std::string& caller, const platform::Context& ctx,
                         const std::string& id, Body body) {
  auto queued = pool_.Submit([self = shared_from_this(), caller, ctx, id, body = std::move(body)] {
    auto [c, cancel] = ctx.Deadline() ? platform::WithDeadline(self->life_, *ctx.Deadline())
                                      : platform::WithCancel(self->life_);
    std::stop_callback<std::function<void()>> link(ctx.StopToken(), cancel);
    platform::Status result = Guarded([&] { return body(c); });
    cancel();
    try {
      self->Complete(id, result);
    } catch (...) {
      // Complete shields its own steps; nothing may end the process from here.
    }
    {
      std::lock_guard lock(self->run_mu_);
      self->running_.Give(caller);
    }
    self->StartWaiting();
  });
  if (!queued) {
    {
      std::lock_guard lock(run_mu_);
      running_.Give(caller);
    }
    Complete(id, platform::Fail(platform::Wrap("start operation", queued.error())));
  }
}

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
  const std::string text = result ? std::string() : result.error().What();
  {
    std::unique_lock lock(mu_);
    if (auto it = active_.find(id); it != active_.end()) {
      if (result) {
        it->second.State = api::kStateCompleted;
        it->second.Progress = 1.0;
      } else {
        it->second.State = api::kStateFailed;
        it->second.Error = text;
      }
    }
  }
  if (!result && logger_) {
    logger_->Warn("operation failed", {{"operation", id}, {"error", result.error()}});
  }
  if (emitter_) {
    auto sent = Guarded([&]() -> platform::Status {
      if (!result) {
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
  RunHook();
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
  Hook hook;
  {
    std::shared_lock lock(mu_);
    hook = on_finish_;
  }
  if (!hook) return;
  auto st = Guarded([&]() -> platform::Status {
    hook();
    return platform::Ok();
  });
  if (!st && logger_) logger_->Warn("after-operation hook failed", {{"error", st.error()}});
}

void Operations::Expire(const std::string& id) {
  std::unique_lock lock(mu_);
  active_.erase(id);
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

std::optional<api::Operation> Operations::Get(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = active_.find(id);
  if (it == active_.end()) return std::nullopt;
  return it->second;
}

}  // namespace vendaro::service
