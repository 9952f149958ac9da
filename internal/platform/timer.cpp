/*
 * Keeps pending callbacks in a time-ordered multimap with an id index beside it, both guarded by
 * mu_, and runs them on one thread the constructor starts. At and Cancel edit both maps together;
 * Loop sleeps until the earliest time, removes that entry from both maps and calls it with the
 * lock released.
 */
#include "internal/platform/timer.hpp"

namespace vendaro::platform {

// thread_ is the last member, so the loop starts only after the mutex, condition variable and maps
// exist.
TimerQueue::TimerQueue() : thread_([this](std::stop_token stop) { Loop(stop); }) {}

TimerQueue::~TimerQueue() {
  thread_.request_stop();
  cv_.notify_all();
}

TimerQueue& TimerQueue::Default() {
  static auto* queue = new TimerQueue();
  return *queue;
}

TimerQueue::Id TimerQueue::At(Clock::time_point when, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  const Id id = next_id_++;
  timers_.emplace(when, std::make_pair(id, std::move(fn)));
  index_.emplace(id, when);
  cv_.notify_all();
  return id;
}

bool TimerQueue::Cancel(Id id) {
  std::lock_guard lock(mu_);
  auto it = index_.find(id);
  if (it == index_.end()) return false;
  auto range = timers_.equal_range(it->second);
  for (auto t = range.first; t != range.second; ++t) {
    if (t->second.first == id) {
      timers_.erase(t);
      break;
    }
  }
  index_.erase(it);
  return true;
}

void TimerQueue::Loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (timers_.empty()) {
      cv_.wait(lock, stop, [&] { return !timers_.empty(); });
      continue;
    }
    const auto when = timers_.begin()->first;
    if (Clock::now() < when) {
      cv_.wait_until(lock, stop, when,
                     [&] { return timers_.empty() || timers_.begin()->first < when; });
      continue;
    }
    auto node = timers_.extract(timers_.begin());
    // Dropping the id before the callback runs makes Cancel return false from then on.
    index_.erase(node.mapped().first);
    auto fn = std::move(node.mapped().second);
    lock.unlock();
    try {
      fn();
    } catch (...) {
      // A timer callback never takes the timer thread down.
    }
    lock.lock();
  }
}

}  // namespace vendaro::platform
