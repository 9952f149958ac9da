// The texts of an update notification.
#pragma once

#include <string>
#include <vector>

#include "pkg/vendaroapi/catalogue.hpp"

namespace vendaro::notifications {

// "1 update available", "2 updates available".
std::string updatesSummary(size_t count);

// One bold line per backend with its count, then the first three updates by name (with
// " → " and the new version when known) and "…and N more" for the rest, in the service's
// simple markup (names and versions escaped). Backends appear in
// the order of their first update; the empty list gives the empty text.
std::string formatBody(const std::vector<api::UpdateInfo>& updates);

}  // namespace vendaro::notifications
