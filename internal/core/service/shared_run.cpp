/*
 * Lets callers that arrive while some work is running share that one run. Under mu_, the first
 * caller finds no current_ Run, makes one and runs the work; later callers take the same Run and
 * wait on its condition variable.
 */
#include "internal/core/service/shared_run.hpp"

#include "internal/core/service/guard.hpp"

namespace vendaro::service {

platform::Status SharedRun::Do(const platform::Context& ctx,
                               const std::function<platform::Status()>& work) {
  std::shared_ptr<Run> run;
  bool mine = false;
  {
    std::lock_guard lock(mu_);
    if (!current_) {
      current_ = std::make_shared<Run>();
      mine = true;
    }
    run = current_;
  }
  if (mine) {
    platform::Status result = Guarded(work);
    {
      std::lock_guard lock(mu_);
      // current_ is cleared before done is set, so a caller arriving in between starts a fresh run
      // instead of taking this result.
      current_.reset();
    }
    std::lock_guard lock(run->mu);
    run->result = result;
    run->done = true;
    run->done_cv.notify_all();
    return result;
  }
  std::unique_lock lock(run->mu);
  ++run->waiters;
  const bool done = run->done_cv.wait(lock, ctx.StopToken(), [&] { return run->done; });
  --run->waiters;
  if (!done) return platform::Fail(ctx.Err().value_or(platform::ErrCanceled()));
  return run->result;
}

std::size_t SharedRun::Waiters() const {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mu_);
    run = current_;
  }
  if (!run) return 0;
  std::lock_guard lock(run->mu);
  return run->waiters;
}

}  // namespace vendaro::service
