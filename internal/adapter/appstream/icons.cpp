/*
 * Chooses where a component's icons come from: a cached file on disk first, then a remote address,
 * then a stock name. IconListing::Read reads the size directories under an icon base once, within
 * an entry bound, and IconProbe answers existence from that listing when it is whole, else by
 * stat, remembering each answer. iconPath and iconPaths take a probe so two queries can share one;
 * Component's own methods build a fresh probe with no listing, so every path they test is a stat.
 */
#include "internal/adapter/appstream/icons.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <functional>

#include "internal/platform/strings.hpp"

namespace vendaro::appstream {

namespace {

// The file of a cached icon under icon_base, or empty when there is none on disk. The
// catalogue's file name must be a single path component.
std::string cachedIconFile(std::string_view icon_base, const icon& ic, IconProbe& probe) {
  if (icon_base.empty() || !platform::SafePathComponent(ic.Path)) return {};
  // A width of 64 and height of 48 gives "64x48"; a zero width falls back to "128x128" whatever
  // the height.
  const std::string size = ic.Width > 0 ? fmt::format("{}x{}", ic.Width, ic.Height) : "128x128";
  std::string path = fmt::format("{}/{}/{}", icon_base, size, ic.Path);
  return probe.Exists(path) ? path : std::string();
}

}  // namespace

IconListing IconListing::Read(const std::string& icon_base, size_t max_entries) {
  IconListing out;
  // Every entry read counts, size directories and files alike.
  size_t entries = 0;
  auto list = [&](const std::string& dir, const std::function<void(const dirent&)>& each) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    while (const dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      // One count spans both levels, so size directories and their files share the bound; passing
      // it stops this directory only.
      if (++entries > max_entries) {
        out.whole_ = false;
        break;
      }
      each(*e);
    }
    closedir(d);
  };
  list(icon_base, [&](const dirent& size_dir) {
    const std::string size = size_dir.d_name;
    list(icon_base + "/" + size, [&](const dirent& file) {
      std::string rel = size + "/" + file.d_name;
      struct stat st;
      // Entries whose kind the listing does not tell, or links, are asked about.
      if (file.d_type == DT_REG || ::stat((icon_base + "/" + rel).c_str(), &st) == 0) {
        out.files_.insert(std::move(rel));
      }
    });
  });
  // A partial listing is emptied, and Whole is false, so the probe falls back to stat.
  if (!out.whole_) out.files_ = {};
  return out;
}

bool IconProbe::Exists(const std::string& path) {
  // With base "/i", "/i/64x64/a.png" asks Has("64x64/a.png"); a whole listing's miss is false with
  // no stat.
  if (listing_ != nullptr && listing_->Whole() && path.size() > base_.size() + 1 &&
      path.starts_with(base_) && path[base_.size()] == '/') {
    return listing_->Has(path.substr(base_.size() + 1));
  }
  // A linear scan: each path is stat'ed at most once per probe.
  for (const auto& [p, exists] : seen_) {
    if (p == path) return exists;
  }
  struct stat st;
  const bool exists = ::stat(path.c_str(), &st) == 0;
  seen_.emplace_back(path, exists);
  return exists;
}

std::string Component::IconPath(std::string_view icon_base) const {
  IconProbe probe;
  return iconPath(*this, icon_base, probe);
}

std::optional<std::map<int64_t, std::string>> Component::IconPaths(
    std::string_view icon_base) const {
  IconProbe probe;
  return iconPaths(*this, icon_base, probe);
}

std::string iconPath(const Component& c, std::string_view icon_base, IconProbe& probe) {
  const icon* stock = nullptr;
  const icon* remote = nullptr;
  const icon* cached = nullptr;
  for (const auto& ic : c.Icons) {
    if (ic.Type == "stock" && stock == nullptr && !ic.Path.empty()) stock = &ic;
    if (ic.Type == "remote" && remote == nullptr && !ic.Path.empty()) remote = &ic;
    // The widest cached entry wins; on equal widths the later one does.
    if (ic.Type == "cached" && (cached == nullptr || ic.Width >= cached->Width)) cached = &ic;
  }
  if (cached != nullptr) {
    if (auto file = cachedIconFile(icon_base, *cached, probe); !file.empty())
      return "file://" + file;
  }
  // A cached icon missing on disk falls through to remote, then stock.
  if (remote != nullptr) return remote->Path;
  if (stock != nullptr) return stock->Path;
  return {};
}

std::optional<std::map<int64_t, std::string>> iconPaths(const Component& c,
                                                        std::string_view icon_base,
                                                        IconProbe& probe) {
  std::map<int64_t, std::string> out;
  for (const auto& ic : c.Icons) {
    // The width keys the map and names both sides of the size directory.
    const int64_t size = ic.Width < 1 ? 128 : ic.Width;
    if (ic.Type == "cached") {
      if (icon_base.empty() || !platform::SafePathComponent(ic.Path)) continue;
      const std::string path = fmt::format("{}/{}x{}/{}", icon_base, size, size, ic.Path);
      // A cached file replaces a remote at the same size, while try_emplace never replaces, so
      // cached wins in either order.
      if (probe.Exists(path)) out[size] = "file://" + path;
    } else if (ic.Type == "remote" && !ic.Path.empty()) {
      out.try_emplace(size, ic.Path);
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace vendaro::appstream
