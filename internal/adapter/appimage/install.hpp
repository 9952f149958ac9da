// Helpers of the install pipeline that stand alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/platform/error.hpp"

namespace vendaro::appimage {

// The install name a URL or file name gives: its last path element without ".AppImage" (and
// then ".appimage"), cut before a last "-" that a digit follows.
std::string deriveNameFromURL(std::string_view url);

// Whether an install reference names a local file.
bool isLocalPath(const std::string& reference);

// Copies what remains of src_fd (read as src_path) into the staging file, created or
// truncated in apps_dir with mode 0600, never through a link: "mkdir: %w", "open %s: %w",
// "read %s: %w", "write %s: %w"; more than max_bytes fails "read %s: larger than %d bytes".
platform::Status copyToStaging(const std::string& apps_dir, int src_fd, const std::string& src_path,
                               const std::string& staging, uint64_t max_bytes = UINT64_MAX);

}  // namespace vendaro::appimage
