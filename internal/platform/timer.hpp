// One timer thread for the whole process: callbacks run at a point in time on that thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace vendaro::platform {

class TimerQueue {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = uint64_t;

  TimerQueue();
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Runs fn on the timer thread at `when` (or at once when it has passed). Callbacks must be
  // short; anything long is handed to a task of its own.
  Id At(Clock::time_point when, std::function<void()> fn);
  Id After(Clock::duration delay, std::function<void()> fn) {
    return At(Clock::now() + delay, std::move(fn));
  }
  // Drops a timer that has not fired yet; true when it was dropped.
  bool Cancel(Id id);

  // The process-wide queue; never destroyed.
  static TimerQueue& Default();

 private:
  void Loop(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<Clock::time_point, std::pair<Id, std::function<void()>>> timers_;
  std::map<Id, Clock::time_point> index_;
  Id next_id_ = 1;
  std::jthread thread_;
};

}  // namespace vendaro::platform
