// The icons of an AppImage's desktop entry, copied from the image into the exports tree.
#include <set>
#include <utility>

#include "internal/adapter/appimage/appimage.hpp"
#include "internal/adapter/appimage/tree.hpp"
#include "internal/platform/fs/fs.hpp"

namespace vendaro::appimage {

namespace fs = platform::fs;

namespace {

struct copyPlan {
  std::string src;
  std::string destSize;
  std::string ext;
};

std::string extensionOf(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot == std::string::npos ? "" : name.substr(dot);
}

// An icon name becomes a file name in the exports tree: one component, nothing odd.
bool usableIconName(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return false;
  for (char ch : name) {
    if (static_cast<unsigned char>(ch) < 0x20) return false;
  }
  return true;
}

std::vector<copyPlan> hicolorPlans(const imageTree& tree, const std::string& icon) {
  std::vector<copyPlan> plans;
  std::set<std::pair<std::string, std::string>> seen;
  const std::string hicolor = "usr/share/icons/hicolor";
  for (const auto& size : tree.list(hicolor)) {
    if (!tree.isDir(size.path)) continue;
    for (const auto& file : tree.list(hicolor + "/" + size.name + "/apps")) {
      if (tree.isDir(file.path)) continue;
      const std::string ext = extensionOf(file.name);
      const std::string lower = lowerASCII(ext);
      if (lower != ".png" && lower != ".svg" && lower != ".svgz") continue;
      if (file.name.substr(0, file.name.size() - ext.size()) != icon) continue;
      auto real = tree.resolve(file.path);
      if (!real) continue;
      if (!seen.insert({*real, size.name}).second) continue;
      plans.push_back({file.path, size.name, ext});
    }
  }
  return plans;
}

std::optional<copyPlan> rootPlan(const imageTree& tree, const std::string& icon) {
  for (const std::string& name : {icon + ".png", icon + ".svg", std::string(".DirIcon")}) {
    const std::string& path = name;
    if (!tree.exists(path) || tree.isDir(path)) continue;
    std::string ext = name == ".DirIcon" ? "" : lowerASCII(extensionOf(name));
    const bool vector = ext == ".svg" || ext == ".svgz";
    if (ext.empty()) ext = ".png";
    return copyPlan{path, vector ? "scalable" : "256x256", ext};
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> Adapter::installIcons(const imageTree& tree,
                                               const std::string& icon_name) const {
  std::vector<std::string> written;
  if (!usableIconName(icon_name)) return written;
  auto plans = hicolorPlans(tree, icon_name);
  if (plans.empty()) {
    if (auto p = rootPlan(tree, icon_name)) plans.push_back(*p);
  }
  for (const auto& plan : plans) {
    const std::string dir = fs::Join(paths_.iconDir, "hicolor/" + plan.destSize + "/apps");
    if (!fs::MkdirAll(dir, 0755)) continue;
    auto data = tree.read(plan.src, kIconLimit);
    if (!data) {
      skippedAsTooLarge(data.error(), plan.src, kIconLimit);
      continue;
    }
    const std::string dest = fs::Join(dir, icon_name + plan.ext);
    if (!fs::WriteFileAtomic(dest, *data, 0644)) continue;
    written.push_back(dest);
  }
  return written;
}

}  // namespace vendaro::appimage
