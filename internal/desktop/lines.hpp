// The line model shared by the desktop-entry operations.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vendaro::desktop {

inline constexpr std::string_view kMainGroup = "[Desktop Entry]";

// The content split at every "\n" (a final "\n" gives a last, empty line).
std::vector<std::string> SplitLines(std::string_view content);
// The trimmed form: white space removed at both ends.
std::string_view Trimmed(std::string_view line);
// A group header: trimmed form beginning with "[" and ending with "]".
bool IsHeader(std::string_view trimmed);

struct KeyValue {
  std::string_view key;
  std::string_view value;
};
// A key line: not empty, not a comment, holding "="; the key without trailing spaces and the
// value without leading spaces.
std::optional<KeyValue> cutKey(std::string_view trimmed);

}  // namespace vendaro::desktop
