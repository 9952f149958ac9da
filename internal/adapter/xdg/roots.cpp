/*
 * Decides where a source's files may lie. sourceRoots opens each root without following a final
 * link and records the path the opened descriptor stands at; within tests containment on a '/'
 * boundary; sourceDir resolves a directory and keeps it only when it falls inside those roots.
 */
#include "internal/adapter/xdg/roots.hpp"

#include <fcntl.h>

#include "internal/adapter/xdg/walk.hpp"
#include "internal/platform/fs/unique_fd.hpp"

namespace vendaro::xdg {

bool within(const std::string& path, const std::vector<std::string>& dirs) {
  for (const std::string& dir : dirs) {
    // "/" contains every path; the '/' check keeps /opt/apps from counting as inside /opt/app, and
    // starts_with guarantees the index is in range.
    if (dir == "/" || path == dir || (path.starts_with(dir) && path[dir.size()] == '/'))
      return true;
  }
  return false;
}

std::vector<std::string> sourceRoots(const Source& src) {
  std::vector<std::string> out;
  for (const std::string& dir : src.Roots) {
    // O_PATH with O_NOFOLLOW opens a root that is a link as the link itself, so its recorded path
    // is the link's own location, not its target.
    platform::fs::UniqueFd fd(::open(dir.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.Valid()) continue;
    if (auto at = openedPath(fd.Get())) out.push_back(std::move(*at));
  }
  return out;
}

std::optional<std::string> sourceDir(const Source& src, const std::vector<std::string>& roots,
                                     const std::string& dir) {
  auto resolved = resolvePath(dir);
  // Without Roots there is nothing to check against, so any resolution, or dir unchanged, is
  // accepted.
  if (src.Roots.empty()) return resolved ? std::move(resolved) : std::optional<std::string>(dir);
  if (!resolved || !within(*resolved, roots)) return std::nullopt;
  return resolved;
}

}  // namespace vendaro::xdg
