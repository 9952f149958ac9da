/*
 * Lexical path helpers that never touch the filesystem.
 */
#include <algorithm>
#include <vector>

#include "internal/platform/fs/fs.hpp"

namespace vendaro::platform::fs {

// Trailing slashes are trimmed, the part before the last slash is kept, and its own trailing
// slashes are trimmed too. Examples: "/a/b/" gives "/a", "c" gives ".", "/c" gives "/".
std::string Dir(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  if (dir.empty()) return "/";
  return std::string(dir);
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // "//" trims to "/" and is returned whole.
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  // out ends in '/' only when a was "/" itself, so Join("/", "x") gives "/x".
  if (out.back() != '/') out += '/';
  out += b;
  return out;
}

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> parts;
  size_t i = 0;
  // Using <= also handles the last part: find returns npos, which min clamps to the size.
  while (i <= path.size()) {
    const size_t slash = std::min(path.find('/', i), path.size());
    const std::string_view part = path.substr(i, slash - i);
    i = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." cancels a preceding name. At the root it is dropped, and in a relative path with
      // nothing left to cancel it is kept. Example: "a/../../b" gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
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

}  // namespace vendaro::platform::fs
