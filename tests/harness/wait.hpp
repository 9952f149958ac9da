// Waiting on a condition with a bound: the condition is checked until it holds or the time is
// up. Tests never sleep for a fixed time to let something happen.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "internal/platform/test_waits.hpp"

namespace vendaro::tests {

using namespace std::chrono_literals;
using platform::test_waits::Bound;
using platform::test_waits::kBound;
using platform::test_waits::kProcessBound;

// True as soon as cond holds; false when bound (scaled) passed first.
inline bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds bound = kBound,
                    std::chrono::milliseconds step = 5ms) {
  auto deadline = std::chrono::steady_clock::now() + Bound(bound);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace vendaro::tests
