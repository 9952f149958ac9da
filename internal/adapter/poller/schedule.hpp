// The poller's schedule as the settings give it: one reading of the interval and cron texts
// shared by the poller and by the checks made before settings are saved.
#pragma once

#include <optional>
#include <string_view>

#include "internal/platform/cron.hpp"
#include "internal/platform/error.hpp"
#include "internal/platform/time.hpp"
#include "pkg/vendaroapi/daemon_settings.hpp"

namespace vendaro::poller {

// The interval of Poller.Interval; a text that does not parse counts as zero (no periodic
// checks).
platform::Duration IntervalOf(std::string_view text);

// The cron schedule of Updates.Cron: nothing for the empty text; a text that does not parse
// fails with "parse cron %q: %w".
platform::Result<std::optional<platform::CronSchedule>> CronOf(std::string_view text);

// Refuses settings whose schedule the poller could not take: a cron text that does not
// parse ("parse cron %q: %w") or a non-empty interval that is no duration
// ("parse poller interval %q: %w"). Zero and negative intervals are valid: they turn
// periodic checks off. Meant to run before settings are saved.
platform::Status ValidateSchedule(const api::DaemonSettings& settings);

}  // namespace vendaro::poller
