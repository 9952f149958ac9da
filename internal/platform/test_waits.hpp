// Bounds for the waits of tests. A bound only detects a hang: it asserts nothing about speed,
// so every bound is fitted to a loaded two-core machine running the sanitizer build.
// VENDARO_TEST_TIME_SCALE (a positive number, default 1) multiplies every bound, so that one
// setting lets a slower machine run the whole suite. Header only and test-only: nothing in the
// daemons includes it.
#pragma once

#include <chrono>
#include <cstdlib>

namespace vendaro::platform::test_waits {

// The base bound of a wait for something that should happen at once. The waits of the kits
// scale what they are given; a test that waits on a std facility itself passes Bound(kBound).
inline constexpr std::chrono::seconds kBound{60};
// The base bound for a process to start, exit or answer its first call.
inline constexpr std::chrono::seconds kProcessBound{90};

// The factor from VENDARO_TEST_TIME_SCALE; 1 when it is unset or not a positive number.
inline double TimeScale() {
  static const double scale = [] {
    const char* text = std::getenv("VENDARO_TEST_TIME_SCALE");
    if (text == nullptr || *text == '\0') return 1.0;
    char* end = nullptr;
    double value = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(value > 0) || value > 1000) return 1.0;
    return value;
  }();
  return scale;
}

// base, scaled by TimeScale().
template <class Rep, class Period>
inline std::chrono::milliseconds Bound(std::chrono::duration<Rep, Period> base) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(base);
  return std::chrono::milliseconds(
      static_cast<std::chrono::milliseconds::rep>(static_cast<double>(ms.count()) * TimeScale()));
}

}  // namespace vendaro::platform::test_waits
