// Checks on what callers hand to the tool as positional arguments.
#pragma once

#include <string>
#include <vector>

#include "internal/platform/error.hpp"

namespace vendaro::flatpak {

// Refuses an id or ref that the tool could take for an option ("--all").
platform::Status checkRef(const std::string& ref);
platform::Status checkRefs(const std::vector<std::string>& refs);
// Refuses a remote name that the tool could take for an option.
platform::Status checkRemote(const std::string& name);

}  // namespace vendaro::flatpak
