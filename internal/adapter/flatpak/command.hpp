// Checks on what callers hand to the tool as positional arguments.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.hpp"

namespace vendaro::flatpak {

// Lines of the tool's output longer than this end the line handling.
inline constexpr std::size_t kLineLimit = 64 * 1024;

// Rows of one search that are ranked. All remotes a machine knows offer some thousands of
// applications; a remote that lists millions would otherwise have every row held as a whole
// result before the best few are picked.
inline constexpr std::size_t kSearchRowLimit = 20000;

// Refuses an id or ref that the tool could take for an option ("--all").
platform::Status checkRef(const std::string& ref);
platform::Status checkRefs(const std::vector<std::string>& refs);
// Refuses a remote name that the tool could take for an option.
platform::Status checkRemote(const std::string& name);

// A failed command's error with its standard error appended ("exit status 1: error: No
// remote refs found for 'x'"), at most 400 bytes of it; other errors unchanged. The exit
// status stays reachable.
platform::Error toolError(const platform::Error& err);

// The application id of a ref ("id/arch/branch", "id//branch" or a bare id).
std::string refAppID(std::string_view ref);

}  // namespace vendaro::flatpak
