// Reading what the flatpak tool prints: lines, tab-separated columns, "Key: value" pairs and
// human-readable sizes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/error.hpp"

namespace vendaro::flatpak {

// The whole output trimmed, split at "\n", each piece trimmed, empty pieces dropped.
std::vector<std::string> splitLines(std::string_view output);

// One line split at every tab; pieces are not trimmed and a short row is not padded.
std::vector<std::string> splitColumns(std::string_view line);

// Column i of a row, or the empty text when the row is shorter.
std::string column(const std::vector<std::string>& row, std::size_t i);

// The first columns.size() tab-separated columns of a line, without copying; those the line
// lacks are left empty. Returns how many the line has (at most columns.size()).
std::size_t viewColumns(std::string_view line, std::span<std::string_view> columns);

// A line split at its first ":" into a trimmed key and value; none when there is no ":" or
// it is the first character.
std::optional<std::pair<std::string, std::string>> splitKV(std::string_view line);

// "8.3 MB" and the like to bytes. Unit names count in powers of 1024 whether decimal or
// binary ("kB" and "KiB" are both 1024); empty, "0" and "?" give 0; an unknown or missing
// unit counts as bytes. Errors: "empty size", or the number reader's error.
platform::Result<int64_t> parseSize(std::string_view text);

}  // namespace vendaro::flatpak
