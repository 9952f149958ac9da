// Where the state database of each scope lies.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/error.hpp"

namespace vendaro::storage {

inline constexpr std::string_view kSystemPath = "/var/lib/velmora-vendaro/state.db";

// "velmora-vendaro/state.db" under the user's data directory (XDG_DATA_HOME, else
// ~/.local/share); "home dir: %w" when the home directory is needed and unknown.
platform::Result<std::string> UserPath();

// "system" or "user"; any other scope: "invalid scope %q".
platform::Result<std::string> PathFor(std::string_view scope);

}  // namespace vendaro::storage
