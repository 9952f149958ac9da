// Wall-clock points in time with RFC 3339 text, and durations in Go's syntax.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/error.hpp"

namespace vendaro::platform {

using Duration = std::chrono::nanoseconds;

// A point in time: seconds and nanoseconds since the Unix epoch (negative back to year 1)
// plus the UTC offset it is shown in. The zero value is 0001-01-01T00:00:00Z.
class Time {
 public:
  Time() = default;  // the zero time

  static Time Now();
  static Time FromUnix(int64_t seconds, int64_t nanos = 0);
  static Time FromSystem(std::chrono::system_clock::time_point tp);

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  int64_t Unix() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  int OffsetSeconds() const { return offset_; }

  Time UTC() const;
  Time WithOffset(int offset_seconds) const;
  Time Add(Duration d) const;
  Duration Sub(const Time& other) const;

  // RFC 3339 with the time's own offset; fraction only when non-zero.
  std::string RFC3339() const;

  // Same instant, whatever the offset.
  bool operator==(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  std::strong_ordering operator<=>(const Time& o) const {
    if (auto c = sec_ <=> o.sec_; c != 0) return c;
    return nsec_ <=> o.nsec_;
  }

  // Civil fields in the time's offset.
  struct Civil {
    int year, month, day, hour, minute, second;
  };
  Civil ToCivil() const;
  static Time FromCivil(const Civil& c, int offset_seconds = 0, int32_t nanos = 0);

  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

 private:
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// Reads RFC 3339 ("2006-01-02T15:04:05.999999999Z07:00").
Result<Time> ParseRFC3339(std::string_view text);

// Go's time.Duration.String ("1h30m0s", "1.5s", "0s").
std::string FormatDuration(Duration d);
// Go's time.ParseDuration ("24h", "90m", "1h30m", "-1.5h").
Result<Duration> ParseDuration(std::string_view text);

// Days since 1970-01-01 of a civil date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d);

}  // namespace vendaro::platform
