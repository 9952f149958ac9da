// Licence refusals in nix output: packages whose licence must be accepted in the nixpkgs
// configuration before they build.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.hpp"

namespace vendaro::nix {

// The names of the packages that nix refused for want of an accepted licence, sorted and
// each once; "android_sdk" stands for the Android SDK licence.
std::vector<std::string> parseLicenseError(std::string_view output);

// The name without trailing "-<digits...>" parts ("foo-1.2-3" -> "foo").
std::string stripVersionSuffix(std::string_view name);

// The failure to report for a command that failed with `failure` after printing `output`: a
// LicenseAcceptanceError of backend "nix" when the output names packages, else the failure.
std::optional<platform::Error> wrapIfLicense(const std::optional<platform::Error>& failure,
                                             std::string_view output);

}  // namespace vendaro::nix
