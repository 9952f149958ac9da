// Column formats of the backend's tables: JSON lists of paths and the two time forms.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/time.hpp"

namespace vendaro::appimage {

// A JSON array of texts; anything else gives an empty list.
std::vector<std::string> decodePathList(std::string_view json);
// The JSON array of the list; an empty list gives empty_form ("null" or "[]").
std::string encodePathList(const std::vector<std::string>& list, std::string_view empty_form);

// RFC 3339 in UTC with whole seconds (2026-03-01T12:00:00Z).
std::string stampText(const platform::Time& t);
// Parsed RFC 3339, the zero time when it does not parse.
platform::Time parseStamp(std::string_view text);

// The catalogue's form: "2026-03-01 12:00:00.25 +0000 UTC" (UTC, fraction without trailing
// zeros, none when zero).
std::string catalogTimeText(const platform::Time& t);
std::optional<platform::Time> parseCatalogTime(std::string_view text);

}  // namespace vendaro::appimage
