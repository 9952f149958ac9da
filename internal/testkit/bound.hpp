// Bounds for the waits of tests. A bound only detects a hang: it asserts nothing about speed,
// so every bound is fitted to a loaded two-core machine running the sanitizer build.
// VENDARO_TEST_TIME_SCALE (a positive number, default 1) multiplies every bound, so that one
// setting lets a slower machine run the whole suite. Header only, so that every test program
// and benchmark can use it, whatever it links.
#pragma once

#include <chrono>
#include <cstdlib>

namespace vendaro::testkit {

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
inline std::chrono::milliseconds Bound(std::chrono::milliseconds base) {
  return std::chrono::milliseconds(
      static_cast<std::chrono::milliseconds::rep>(static_cast<double>(base.count()) * TimeScale()));
}

// The bound for a process to start, exit or answer its first call.
inline std::chrono::milliseconds ProcessBound() { return Bound(std::chrono::seconds(90)); }

}  // namespace vendaro::testkit
