// The least a transfer must move: fewer than floor_bytes over a window of the given length
// ends it. A trickle then fails like a stall instead of holding its caller for ever.
#pragma once

#include <chrono>
#include <cstdint>

#include "internal/platform/time.hpp"

namespace vendaro::platform {

struct RateFloor {
  int64_t floor_bytes = 0;  // 0: no floor
  Duration window{0};

  bool Enabled() const { return floor_bytes > 0 && window.count() > 0; }
};

// Counts a transfer's bytes window by window from the first call to Below.
class RateFloorCheck {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RateFloorCheck(RateFloor floor) : floor_(floor) {}

  // Whether the transfer, having moved total bytes by now, moved fewer than the floor in a
  // whole window. Windows follow each other from the first call.
  bool Below(int64_t total, Clock::time_point now = Clock::now()) {
    if (!floor_.Enabled()) return false;
    if (!started_) {
      started_ = true;
      since_ = now;
      at_start_ = total;
      return false;
    }
    if (now - since_ < floor_.window) return false;
    if (total - at_start_ < floor_.floor_bytes) return true;
    since_ = now;
    at_start_ = total;
    return false;
  }

 private:
  RateFloor floor_;
  bool started_ = false;
  Clock::time_point since_{};
  int64_t at_start_ = 0;
};

}  // namespace vendaro::platform
