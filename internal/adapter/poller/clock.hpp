// The poller's view of time: the wall clock for cron times and one-shot timers. Tests hand
// in a clock of their own; the daemons use the system clock and the process's timer thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "internal/platform/time.hpp"

namespace vendaro::poller {

class Clock {
 public:
  using TimerID = uint64_t;

  virtual ~Clock() = default;
  virtual platform::Time Now() = 0;
  // Runs fn once, on a thread of the clock's own, when d has passed. fn must be short.
  virtual TimerID After(platform::Duration d, std::function<void()> fn) = 0;
  // Drops a timer that has not fired; harmless for one that has.
  virtual void Cancel(TimerID id) = 0;
};

// Time::Now and the process-wide TimerQueue.
std::shared_ptr<Clock> SystemClock();

}  // namespace vendaro::poller
