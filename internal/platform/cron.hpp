// Five-field cron schedules ("minute hour day-of-month month day-of-week") in a time zone.
#pragma once

#include <bitset>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/error.hpp"
#include "internal/platform/time.hpp"

typedef struct _GTimeZone GTimeZone;

namespace vendaro::platform {

// A parsed cron expression. Each field is "*" or "?" (any), a number or a three-letter
// English name (months and weekdays), a range "a-b", a step "x/n" (on "*", a range or a
// start value meaning "start to the end of the field") or a comma list of these. When both
// day fields are restricted, a day matches when either does. An optional leading
// "TZ=<zone> " or "CRON_TZ=<zone> " sets the zone; otherwise the process's local zone holds.
//
// The schedule is a set of wall-clock minutes in its zone. A wall-clock minute that a
// daylight-saving change skips matches at the first instant after the gap; one that the
// change repeats matches once, at its first occurrence.
class CronSchedule {
 public:
  // The first matching minute strictly after t, in the schedule's zone; nothing when the
  // expression never matches (such as "0 0 30 2 *").
  std::optional<Time> Next(const Time& t) const;

  // The zone name given in the expression, or empty for the local zone.
  const std::string& Zone() const { return zone_name_; }

 private:
  friend Result<CronSchedule> ParseCron(std::string_view spec);

  bool DayMatches(int year, int month, int day) const;
  // The instant of a wall-clock minute (seconds since the epoch, local fields as if UTC).
  int64_t InstantOf(int64_t local) const;
  int OffsetAt(int64_t instant) const;

  std::bitset<60> minute_;
  std::bitset<24> hour_;
  std::bitset<32> dom_;    // 1-31
  std::bitset<13> month_;  // 1-12
  std::bitset<7> dow_;     // 0 = Sunday
  bool dom_any_ = false;
  bool dow_any_ = false;
  std::string zone_name_;
  std::shared_ptr<GTimeZone> zone_;
};

// Parses a cron expression; descriptors such as "@daily" are refused.
Result<CronSchedule> ParseCron(std::string_view spec);

}  // namespace vendaro::platform
