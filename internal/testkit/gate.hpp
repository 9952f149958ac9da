// A gate that calls can wait at, for tests that must hold work in flight without sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "internal/testkit/bound.hpp"

namespace vendaro::testkit {

class Gate {
 public:
  // Counts one arrival, then waits until the gate is open (at most the bound, scaled).
  bool Pass(std::chrono::steady_clock::duration bound = kBound);
  void Open();
  // Waits until n arrivals were counted.
  bool WaitArrivals(std::size_t n, std::chrono::steady_clock::duration bound = kBound);
  std::size_t Arrivals() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::size_t arrivals_ = 0;
};

}  // namespace vendaro::testkit
