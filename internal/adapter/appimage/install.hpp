// Helpers of the install pipeline that stand alone.
#pragma once

#include <string>
#include <string_view>

namespace vendaro::appimage {

// The install name a URL or file name gives: its last path element without ".AppImage" (and
// then ".appimage"), cut before a last "-" that a digit follows.
std::string deriveNameFromURL(std::string_view url);

// Whether an install reference names a local file.
bool isLocalPath(const std::string& reference);

}  // namespace vendaro::appimage
