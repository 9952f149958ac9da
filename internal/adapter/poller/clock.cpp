/*
 * The production Clock: wall time from platform::Time and one-shot timers on the process-wide
 * TimerQueue, with SystemClock handing every caller the same instance.
 */
#include "internal/adapter/poller/clock.hpp"

#include <algorithm>

#include "internal/platform/timer.hpp"

namespace vendaro::poller {
namespace {

class TimerQueueClock final : public Clock {
 public:
  platform::Time Now() override { return platform::Time::Now(); }
  TimerID After(platform::Duration d, std::function<void()> fn) override {
    // Far enough for any schedule, near enough that the steady clock cannot overflow.
    constexpr platform::Duration kLongest = std::chrono::hours(24 * 365 * 50);
    // Negative delays become zero and fire at once; anything longer than kLongest is cut to it.
    d = std::clamp(d, platform::Duration(0), kLongest);
    return platform::TimerQueue::Default().After(
        std::chrono::duration_cast<platform::TimerQueue::Clock::duration>(d), std::move(fn));
  }
  void Cancel(TimerID id) override { platform::TimerQueue::Default().Cancel(id); }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  // A function-local static is built once, with thread-safe initialisation, then shared.
  static const std::shared_ptr<Clock> clock = std::make_shared<TimerQueueClock>();
  return clock;
}

}  // namespace vendaro::poller
