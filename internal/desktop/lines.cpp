/*
 * Implements the line model on top of the platform string helpers; the views cutKey returns point
 * into the text it is given, which must outlive them.
 */
#include "internal/desktop/lines.hpp"

#include "internal/platform/strings.hpp"

namespace vendaro::desktop {

std::vector<std::string> SplitLines(std::string_view content) {
  return platform::Split(content, "\n");
}

std::string_view Trimmed(std::string_view line) { return platform::TrimSpace(line); }

bool IsHeader(std::string_view trimmed) {
  return trimmed.starts_with('[') && trimmed.ends_with(']');
}

std::optional<KeyValue> cutKey(std::string_view trimmed) {
  // A line starting with "#" is a comment even when it holds "=".
  if (trimmed.empty() || trimmed.front() == '#') return std::nullopt;
  const size_t eq = trimmed.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  // Only the first "=" splits: "Name = a=b" gives key "Name" and value "a=b".
  std::string_view key = trimmed.substr(0, eq);
  std::string_view value = trimmed.substr(eq + 1);
  while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  return KeyValue{key, value};
}

}  // namespace vendaro::desktop
