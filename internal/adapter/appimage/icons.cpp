// The icons of an AppImage's desktop entry, copied from the image into the exports tree.
#include <optional>
#include <set>

#include "internal/adapter/appimage/appimage.hpp"
#include "internal/adapter/appimage/tree.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/log.hpp"

namespace vendaro::appimage {

namespace fs = platform::fs;

namespace {

// One icon to copy: the path of its file inside the image, the size directory it goes to under the
// exports tree, and the extension its destination file name keeps.
struct copyPlan {
  std::string src;
  std::string destSize;  // built by iconSizeName, never taken from the image
  std::string ext;       // ".png", ".svg" or ".svgz" in any case, as the image has it
};

// Gives the text from the last dot onwards, dot included, or an empty string when there is no dot;
// "a.b.svg" gives ".svg" and "icon" gives "".
std::string extensionOf(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot == std::string::npos ? "" : name.substr(dot);
}

// An icon name becomes a file name in the exports tree: one component, nothing odd.
bool usableIconName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return false;
  }
  for (char ch : name) {
    if (static_cast<unsigned char>(ch) < 0x20) return false;
  }
  return true;
}

// One icon per size directory: the first file of the icon's name in name order.
std::vector<copyPlan> hicolorPlans(const platform::Context& ctx, const imageTree& tree,
                                   const std::string& icon) {
  std::vector<copyPlan> plans;
  // Holds the destination size names already planned, so when two source directories map to the
  // same name only the first one in list order supplies an icon.
  std::set<std::string> sizes;
  const std::string hicolor = "usr/share/icons/hicolor";
  for (const auto& size : tree.list(hicolor)) {
    // On cancellation the scan stops and the plans found so far are still returned.
    if (ctx.Err()) break;
    const auto dest_size = iconSizeName(size.name);
    if (!dest_size || sizes.contains(*dest_size) || !tree.isDir(size.path)) continue;
    // The limit is checked only after a size directory qualifies, so the first usable size beyond
    // kMaxIcons is logged and the scan ends.
    if (plans.size() >= kMaxIcons) {
      platform::Logger::Default()->Info(
          "appimage icon sizes beyond the limit passed over",
          {{"path", size.path}, {"limit", static_cast<int64_t>(kMaxIcons)}});
      break;
    }
    for (const auto& file : tree.list(hicolor + "/" + size.name + "/apps")) {
      const std::string ext = extensionOf(file.name);
      const std::string lower = lowerASCII(ext);
      if (lower != ".png" && lower != ".svg" && lower != ".svgz") continue;
      // The name without its extension must equal the icon name exactly: for icon "foo", "foo.PNG"
      // matches but "foo-bar.png" does not.
      if (file.name.substr(0, file.name.size() - ext.size()) != icon) continue;
      if (!tree.exists(file.path) || tree.isDir(file.path)) continue;
      // A size is recorded only once a file is found in it, so a directory with no match does not
      // block a later one that maps to the same size name.
      sizes.insert(*dest_size);
      plans.push_back({file.path, *dest_size, ext});
      break;
    }
  }
  return plans;
}

std::optional<copyPlan> rootPlan(const imageTree& tree, const std::string& icon) {
  // These paths are relative to the image root and are tried in order; the first one that is a
  // regular file wins.
  for (const std::string& name : {icon + ".png", icon + ".svg", std::string(".DirIcon")}) {
    const std::string& path = name;
    if (!tree.exists(path) || tree.isDir(path)) continue;
    // .DirIcon has no extension, so it is stored as ".png" under 256x256; only an ".svg" name goes
    // to "scalable".
    std::string ext = name == ".DirIcon" ? "" : lowerASCII(extensionOf(name));
    const bool vector = ext == ".svg" || ext == ".svgz";
    if (ext.empty()) ext = ".png";
    return copyPlan{path, vector ? "scalable" : "256x256", ext};
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> Adapter::installIcons(const platform::Context& ctx, const imageTree& tree,
                                               const std::string& icon_name, uint64_t budget,
                                               const iconWriteCheck& before_write) const {
  std::vector<std::string> written;
  if (!usableIconName(icon_name)) return written;
  auto plans = hicolorPlans(ctx, tree, icon_name);
  // Root-level icons are used only when the hicolor tree supplies none.
  if (plans.empty()) {
    if (auto p = rootPlan(tree, icon_name)) plans.push_back(*p);
  }
  for (const auto& plan : plans) {
    if (ctx.Err()) break;
    const std::string dir = fs::Join(paths_.iconDir, "hicolor/" + plan.destSize + "/apps");
    const std::string dest = fs::Join(dir, icon_name + plan.ext);
    // The destination must stay below iconDir and sit directly in its size directory, or the plan
    // is skipped.
    if (!belowDir(paths_.iconDir, dest) || fs::Dir(dest) != dir) continue;
    // Each read is capped by the smaller of the per-icon limit and the remaining budget.
    const uint64_t limit = std::min(kIconLimit, budget);
    auto data = tree.read(plan.src, limit);
    if (!data) {
      // EFBIG on a read capped by the budget means the shared integration output ran out, not that
      // this icon is too large.
      if (limit < kIconLimit && data.error().SysErrno() == EFBIG) {
        platform::Logger::Default()->Info(
            "appimage icon skipped: integration output over its limit",
            {{"path", plan.src}, {"limit", static_cast<int64_t>(kIntegrationLimit)}});
      } else {
        skippedAsTooLarge(data.error(), plan.src, kIconLimit);
      }
      continue;
    }
    if (!fs::MkdirAll(dir, 0755)) continue;
    if (before_write && !before_write(dest, *data)) continue;
    if (!fs::WriteFileAtomic(dest, *data, 0644)) continue;
    // The budget shrinks by each icon written, so later reads get less room.
    budget -= data->size();
    written.push_back(dest);
  }
  return written;
}

}  // namespace vendaro::appimage
