#include "internal/adapter/poller/schedule.hpp"

#include <string>

#include "internal/platform/strings.hpp"

namespace vendaro::poller {

platform::Duration IntervalOf(std::string_view text) {
  auto d = platform::ParseDuration(text);
  return d ? *d : platform::Duration(0);
}

platform::Result<std::optional<platform::CronSchedule>> CronOf(std::string_view text) {
  if (text.empty()) return std::optional<platform::CronSchedule>();
  auto sched = platform::ParseCron(text);
  if (!sched) {
    return platform::Fail(platform::WrapText(
        "parse cron " + platform::GoQuote(text) + ": " + sched.error().What(), sched.error()));
  }
  return std::optional<platform::CronSchedule>(std::move(*sched));
}

platform::Status ValidateSchedule(const api::DaemonSettings& settings) {
  if (auto cron = CronOf(settings.Updates.Cron); !cron) return platform::Fail(cron.error());
  const std::string& interval = settings.Poller.Interval;
  if (!interval.empty()) {
    if (auto d = platform::ParseDuration(interval); !d) {
      return platform::Fail(platform::WrapText(
          "parse poller interval " + platform::GoQuote(interval) + ": " + d.error().What(),
          d.error()));
    }
  }
  return platform::Ok();
}

}  // namespace vendaro::poller
