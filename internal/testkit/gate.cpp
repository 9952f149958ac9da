/*
 * Holds callers of Pass at a closed gate until Open. Each arrival is counted so a test can wait
 * with WaitArrivals until work reaches the gate. Both waits share one mutex and condition
 * variable, and each returns false if its scaled bound runs out first.
 */
#include "internal/testkit/gate.hpp"

namespace vendaro::testkit {

bool Gate::Pass(std::chrono::steady_clock::duration bound) {
  std::unique_lock lock(mu_);
  ++arrivals_;
  // Wakes a WaitArrivals caller so it sees the new count.
  cv_.notify_all();
  return cv_.wait_for(lock, Bound(bound), [&] { return open_; });
}

void Gate::Open() {
  std::lock_guard lock(mu_);
  open_ = true;
  cv_.notify_all();
}

bool Gate::WaitArrivals(std::size_t n, std::chrono::steady_clock::duration bound) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, Bound(bound), [&] { return arrivals_ >= n; });
}

std::size_t Gate::Arrivals() const {
  std::lock_guard lock(mu_);
  return arrivals_;
}

}  // namespace vendaro::testkit
