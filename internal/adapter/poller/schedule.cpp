/*
 * Reads the poller's interval and cron texts into a duration and an optional cron schedule, and
 * uses that one reading both to refuse settings changes and to disarm settings already stored.
 * ValidateSchedule judges only the fields a change alters. CronGuard::Usable runs on settings
 * about to reach the poller and, when the cron does not parse, returns a copy with periodic checks
 * and automatic updates off. CronGuard's mutex guards only the last reported cron text.
 */
#include "internal/adapter/poller/schedule.hpp"

#include <string>

#include "internal/platform/strings.hpp"

namespace vendaro::poller {

platform::Duration IntervalOf(std::string_view text) {
  auto d = platform::ParseDuration(text);
  // Example: "abc" gives 0 and "30s" gives 1m.
  if (!d) return platform::Duration(0);
  // A settings change cannot set less; a file edited by hand still never makes the checks
  // run back to back.
  if (*d > platform::Duration(0) && *d < kMinInterval) return kMinInterval;
  return *d;
}

platform::Result<std::optional<platform::CronSchedule>> CronOf(std::string_view text) {
  // Empty is success with no schedule, so CronGuard passes such settings through untouched.
  if (text.empty()) return std::optional<platform::CronSchedule>();
  auto sched = platform::ParseCron(text);
  if (!sched) {
    return platform::Fail(platform::WrapText(
        "parse cron " + platform::QuoteCut(text) + ": " + sched.error().What(), sched.error()));
  }
  return std::optional<platform::CronSchedule>(std::move(*sched));
}

namespace {

platform::Status ValidateInterval(const std::string& interval) {
  if (interval.empty()) return platform::Fail("poller interval must not be empty");
  if (interval == "off") return platform::Ok();
  auto d = platform::ParseDuration(interval);
  if (!d) {
    return platform::Fail(platform::WrapText(
        "parse poller interval " + platform::GoQuote(interval) + ": " + d.error().What(),
        d.error()));
  }
  if (*d > platform::Duration(0) && *d < kMinInterval) {
    return platform::Fail("poller interval must be at least 1m");
  }
  return platform::Ok();
}

}  // namespace

platform::Status ValidateSchedule(const api::DaemonSettings& current,
                                  const api::DaemonSettings& next) {
  // The cron is judged before the interval, so when both changed and both are bad, the cron error
  // is the one returned.
  if (next.Updates.Cron != current.Updates.Cron) {
    if (auto cron = CronOf(next.Updates.Cron); !cron) return platform::Fail(cron.error());
  }
  if (next.Poller.Interval != current.Poller.Interval) {
    return ValidateInterval(next.Poller.Interval);
  }
  return platform::Ok();
}

api::DaemonSettings CronGuard::Usable(const api::DaemonSettings& settings) {
  auto sched = CronOf(settings.Updates.Cron);
  // Parsing happens before locking; the lock covers only reported_.
  std::lock_guard lock(mu_);
  if (sched) {
    // Clearing on a valid cron means a later return to an earlier bad text warns again.
    reported_.reset();
    return settings;
  }
  // Example: "bad" twice logs once; "bad" then "worse" logs twice.
  if (reported_ != settings.Updates.Cron) {
    reported_ = settings.Updates.Cron;
    logger_->Warn("poller config invalid; running without poller",
                  {platform::Attr("error", sched.error())});
  }
  api::DaemonSettings held = settings;
  // "0" is a zero interval, which means no periodic checks.
  held.Poller.Interval = "0";
  held.Updates.Cron.clear();
  held.Updates.Auto = false;
  return held;
}

}  // namespace vendaro::poller
