#include <sys/stat.h>

#include "internal/adapter/appstream/component.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::appstream {

namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The file of a cached icon under icon_base, or empty when there is none on disk. The
// catalogue's file name must be a single path component.
std::string cachedIconFile(std::string_view icon_base, const icon& ic) {
  if (icon_base.empty() || !platform::SafePathComponent(ic.Path)) return {};
  const std::string size = ic.Width > 0 ? fmt::format("{}x{}", ic.Width, ic.Height) : "128x128";
  std::string path = fmt::format("{}/{}/{}", icon_base, size, ic.Path);
  return Exists(path) ? path : std::string();
}

}  // namespace

std::string Component::IconPath(std::string_view icon_base) const {
  const icon* stock = nullptr;
  const icon* remote = nullptr;
  const icon* cached = nullptr;
  for (const auto& ic : Icons) {
    if (ic.Type == "stock" && stock == nullptr && !ic.Path.empty()) stock = &ic;
    if (ic.Type == "remote" && remote == nullptr && !ic.Path.empty()) remote = &ic;
    if (ic.Type == "cached" && (cached == nullptr || ic.Width >= cached->Width)) cached = &ic;
  }
  if (cached != nullptr) {
    if (auto file = cachedIconFile(icon_base, *cached); !file.empty()) return "file://" + file;
  }
  if (remote != nullptr) return remote->Path;
  if (stock != nullptr) return stock->Path;
  return {};
}

std::optional<std::map<int64_t, std::string>> Component::IconPaths(std::string_view icon_base) const {
  std::map<int64_t, std::string> out;
  for (const auto& ic : Icons) {
    const int64_t size = ic.Width < 1 ? 128 : ic.Width;
    if (ic.Type == "cached") {
      if (icon_base.empty() || !platform::SafePathComponent(ic.Path)) continue;
      const std::string path = fmt::format("{}/{}x{}/{}", icon_base, size, size, ic.Path);
      if (Exists(path)) out[size] = "file://" + path;
    } else if (ic.Type == "remote" && !ic.Path.empty()) {
      out.try_emplace(size, ic.Path);
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace vendaro::appstream
