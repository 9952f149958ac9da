/*
 * Reads and replaces the value of the first Icon key in the [Desktop Entry] group, and both find
 * that key through IconLine. SetIcon joins the lines back with "\n", so every other line comes
 * back as it was, a final newline included.
 */
#include "internal/desktop/desktop.hpp"
#include "internal/desktop/lines.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::desktop {
namespace {

// The index of the first Icon key line of the [Desktop Entry] group.
std::optional<size_t> IconLine(const std::vector<std::string>& lines) {
  // Empty until the first header, so key lines before any group are skipped.
  std::string_view group;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view t = Trimmed(lines[i]);
    if (IsHeader(t)) {
      group = t;
      continue;
    }
    if (group != kMainGroup) continue;
    if (auto kv = cutKey(t); kv && kv->key == "Icon") return i;
  }
  return std::nullopt;
}

}  // namespace

std::string IconName(std::string_view content) {
  const auto lines = SplitLines(content);
  const auto at = IconLine(lines);
  if (!at) return "";
  return std::string(cutKey(Trimmed(lines[*at]))->value);
}

std::string SetIcon(std::string_view content, std::string_view icon) {
  auto lines = SplitLines(content);
  const auto at = IconLine(lines);
  if (!at) return std::string(content);
  // The whole line is rewritten, so its indentation and any spaces around "=" are lost.
  lines[*at] = "Icon=" + std::string(icon);
  return platform::Join(lines, "\n");
}

}  // namespace vendaro::desktop
