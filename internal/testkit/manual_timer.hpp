// A scheduler that only records what it was asked to run, so that a test fires timers itself.
// The scheduler it hands out stays valid after the ManualTimer is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/testkit/gate.hpp"

namespace vendaro::testkit {

class ManualTimer {
 public:
  // The scheduler to hand to the code under test.
  std::function<void(std::chrono::steady_clock::duration, std::function<void()>)> Scheduler();
  // Waits (at most the bound) until n timers were scheduled.
  bool WaitScheduled(std::size_t n, std::chrono::steady_clock::duration bound = kBound) const;
  std::vector<std::chrono::steady_clock::duration> Delays() const;
  // Runs every scheduled timer that has not run yet.
  void FireAll();

 private:
  struct Timer {
    std::chrono::steady_clock::duration delay;
    std::function<void()> fn;
  };
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Timer> timers;
    std::size_t fired = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace vendaro::testkit
