// Cleaning of slash-separated paths, for URL paths and file paths alike.
#pragma once

#include <string>
#include <string_view>

namespace vendaro::appimage::providers {

// The shortest equivalent path: doubled "/", "." elements and ".." after a known parent
// removed; ".." at the root dropped. The empty text gives ".".
std::string cleanPath(std::string_view path);

}  // namespace vendaro::appimage::providers
