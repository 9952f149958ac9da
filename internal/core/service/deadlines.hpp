// How long one backend (or the OS-image manager) has to answer a query of a request. These
// are the daemon's own limits, not settings.
#pragma once

#include <chrono>

#include "internal/platform/time.hpp"

namespace vendaro::service {

// A search, details, an installed list, categories, add-ons, repositories, the OS status,
// what a backend reports of itself (also when an install chooses its backend).
inline constexpr std::chrono::seconds kQueryDeadline{60};
// A refresh or an update check, which may fetch whole catalogues.
inline constexpr std::chrono::seconds kRefreshDeadline{300};

struct QueryDeadlines {
  platform::Duration query = kQueryDeadline;
  platform::Duration refresh = kRefreshDeadline;
};

}  // namespace vendaro::service
