/*
 * Cleans a slash-separated path purely lexically by splitting it into elements, resolving "." and
 * "..", and joining the rest back together.
 */
#include "internal/adapter/appimage/providers/clean_path.hpp"

#include <algorithm>
#include <vector>

namespace vendaro::appimage::providers {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The loop runs up to i == size so that the element after the last slash is handled too.
  while (i <= path.size()) {
    const size_t slash = std::min(path.find('/', i), path.size());
    const std::string_view part = path.substr(i, slash - i);
    i = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        // A relative path keeps ".." it cannot resolve: "../a/.." becomes "..".
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

}  // namespace vendaro::appimage::providers
