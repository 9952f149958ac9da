// The poller's schedule as the settings give it: one reading of the interval and cron texts
// shared by the poller and by the checks made before settings are saved.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/cron.hpp"
#include "internal/platform/error.hpp"
#include "internal/platform/log.hpp"
#include "internal/platform/time.hpp"
#include "pkg/vendaroapi/daemon_settings.hpp"

namespace vendaro::poller {

// The shortest positive interval a settings change may set.
inline constexpr platform::Duration kMinInterval = std::chrono::minutes(1);

// The interval of Poller.Interval; a text that does not parse counts as zero (no periodic
// checks), and a positive one below kMinInterval as kMinInterval.
platform::Duration IntervalOf(std::string_view text);

// The cron schedule of Updates.Cron: nothing for the empty text; a text that does not parse
// fails with "parse cron %q: %w".
platform::Result<std::optional<platform::CronSchedule>> CronOf(std::string_view text);

// Refuses a settings change that sets a schedule the poller could not take. Only what the
// change sets is judged: a value equal to the current one passes, so a bad value already in
// the file never blocks a change of something else. Refused: a cron text that does not parse
// ("parse cron %q: %w"), an empty interval ("poller interval must not be empty"), a
// non-empty interval that is no duration ("parse poller interval %q: %w") and a positive
// interval below kMinInterval ("poller interval must be at least 1m"). Zero, negative and
// "off" turn periodic checks off.
platform::Status ValidateSchedule(const api::DaemonSettings& current,
                                  const api::DaemonSettings& next);

// Keeps a schedule the poller cannot follow from running anything, at start-up and at every
// settings change alike: with a cron text that does not parse, the poller gets no periodic
// checks, no cron schedule and no automatic updates, so that a stored typo never turns "only
// at the cron times" into "after every check". The administrator's next valid cron starts
// the checks again. The warning "poller config invalid; running without poller" is logged
// once per text. Safe for concurrent use.
class CronGuard {
 public:
  explicit CronGuard(std::shared_ptr<platform::Logger> logger) : logger_(std::move(logger)) {}
  // settings themselves when their cron parses (or is empty), else the settings with the
  // interval "0", the empty cron and automatic updates off.
  api::DaemonSettings Usable(const api::DaemonSettings& settings);

 private:
  std::shared_ptr<platform::Logger> logger_;
  std::mutex mu_;
  std::optional<std::string> reported_;
};

}  // namespace vendaro::poller
