/*
 * Records each scheduled delay and callback in shared state instead of running it. FireAll then
 * runs the ones not fired yet, in scheduling order. WaitScheduled lets a test block until the code
 * under test has scheduled.
 */
#include "internal/testkit/manual_timer.hpp"

namespace vendaro::testkit {

std::function<void(std::chrono::steady_clock::duration, std::function<void()>)>
ManualTimer::Scheduler() {
  // The lambda keeps its own share of the state, so scheduling through it still records after the
  // ManualTimer is gone.
  return [state = state_](std::chrono::steady_clock::duration delay, std::function<void()> fn) {
    std::lock_guard lock(state->mu);
    state->timers.push_back({delay, std::move(fn)});
    state->cv.notify_all();
  };
}

bool ManualTimer::WaitScheduled(std::size_t n, std::chrono::steady_clock::duration bound) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, Bound(bound), [&] { return state_->timers.size() >= n; });
}

std::vector<std::chrono::steady_clock::duration> ManualTimer::Delays() const {
  std::lock_guard lock(state_->mu);
  std::vector<std::chrono::steady_clock::duration> out;
  for (const auto& t : state_->timers) out.push_back(t.delay);
  return out;
}

void ManualTimer::FireAll() {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(state_->mu);
    for (; state_->fired < state_->timers.size(); ++state_->fired) {
      due.push_back(state_->timers[state_->fired].fn);
    }
  }
  // Callbacks run after the lock is released, so one that schedules again does not deadlock; its
  // new timer waits for the next FireAll.
  for (auto& fn : due) fn();
}

}  // namespace vendaro::testkit
