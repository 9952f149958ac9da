// Icons of installed applications, found in the hicolor theme on disk.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>

#include "internal/adapter/flatpak/adapter.hpp"
#include "internal/desktop/desktop.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::flatpak {

// "scalable" counts as 512 with ".svg". Any other name must have digits before its first 'x' that
// parse fully to a positive number. So "32x32@2" gives 32, while "x16", "0x0", "abcx1" and "48"
// give 0; what follows the 'x' is not checked.
std::pair<int, std::string> iconSlotSize(std::string_view name) {
  if (name == "scalable") return {512, ".svg"};
  const auto x = name.find('x');
  if (x == std::string_view::npos || x == 0) return {0, ""};
  int size = 0;
  const auto [ptr, ec] = std::from_chars(name.data(), name.data() + x, size);
  if (ec != std::errc() || ptr != name.data() + x || size <= 0) return {0, ""};
  return {size, ".png"};
}

namespace {

// Skips "." and ".."; a missing or unreadable directory gives an empty list. Sorting fixes which
// slot is seen first.
std::vector<std::string> sortedNames(const std::string& dir_path) {
  std::vector<std::string> names;
  DIR* dir = opendir(dir_path.c_str());
  if (dir == nullptr) return names;
  while (const dirent* e = readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

hicolorTheme::hicolorTheme(const std::string& theme_dir, bool with_files) {
  for (const std::string& name : sortedNames(theme_dir)) {
    struct stat st {};
    // The entry itself must be a directory; a link to one does not count.
    if (lstat((theme_dir + "/" + name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // Names that give no size, such as "symbolic", are skipped.
    auto [size, suffix] = iconSlotSize(name);
    if (size <= 0) continue;
    slot s{theme_dir + "/" + name + "/apps", size, std::move(suffix), std::nullopt};
    // With files, each apps directory is read once so that collect can test names in memory; a
    // slot whose apps directory is empty or missing is dropped.
    if (with_files) {
      s.files.emplace();
      for (std::string& file : sortedNames(s.apps_dir)) s.files->insert(std::move(file));
      if (s.files->empty()) continue;
    }
    slots_.push_back(std::move(s));
  }
}

void hicolorTheme::collect(const std::string& app_id, std::map<int64_t, std::string>& table) const {
  for (const slot& s : slots_) {
    // Slots go in name order, and a size already in the table is never replaced. So "512x512"
    // sorts before "scalable", and the PNG wins at 512.
    if (table.contains(s.size) || (s.files && !s.files->contains(app_id + s.suffix))) continue;
    const std::string file = s.apps_dir + "/" + app_id + s.suffix;
    struct stat st {};
    // stat follows links, so a linked icon file counts if its target exists.
    if (stat(file.c_str(), &st) == 0) table[s.size] = "file://" + file;
  }
}

installedIcons::installedIcons(const std::string& base)
    : base(base), exported(base + "/exports/share/icons/hicolor", true) {
  // Only the names of installed app directories are kept; diskIcons checks them before looking
  // inside an app's own theme.
  for (std::string& name : sortedNames(base + "/app")) app_dirs.insert(std::move(name));
}

installedExports::installedExports(const std::string& base)
    : icons(base), desktop_ids(desktop::IDsIn({base + "/exports/share/applications"})) {}

void collectHicolorIcons(const std::string& theme_dir, const std::string& app_id,
                         std::map<int64_t, std::string>& table) {
  hicolorTheme(theme_dir).collect(app_id, table);
}

std::optional<std::pair<std::string, std::map<int64_t, std::string>>> Adapter::diskIcons(
    const std::string& app_id, const installedIcons* read) const {
  // The id becomes part of paths: it must be one plain path component.
  if (!platform::SafePathComponent(app_id)) return std::nullopt;
  // Starts as a failure so that base stays null unless FlatpakBaseDir succeeds.
  platform::Result<std::string> own_base = platform::Fail("no base");
  const std::string* base = read != nullptr ? &read->base : nullptr;
  if (base == nullptr && (own_base = appstream::FlatpakBaseDir(scope_))) base = &*own_base;
  if (base == nullptr) return std::nullopt;
  std::map<int64_t, std::string> table;
  if (read != nullptr) {
    read->exported.collect(app_id, table);
  } else {
    collectHicolorIcons(*base + "/exports/share/icons/hicolor", app_id, table);
  }
  // The app's own files are searched only when the exported theme gave nothing and, with a
  // prepared reader, only when the app directory exists.
  if (table.empty() && (read == nullptr || read->app_dirs.contains(app_id))) {
    collectHicolorIcons(*base + "/app/" + app_id + "/current/active/files/share/icons/hicolor",
                        app_id, table);
  }
  if (table.empty()) return std::nullopt;
  // The map is ordered by size, so its last entry is the largest icon.
  std::string largest = table.rbegin()->second;
  return std::pair{std::move(largest), std::move(table)};
}

void Adapter::fillDiskIcons(api::Package& pkg, const installedIcons* read) const {
  // An icon already set from a local file is kept as it is.
  if (pkg.IconURL.starts_with("file://")) return;
  if (auto icons = diskIcons(pkg.AppID, read)) {
    pkg.IconURL = icons->first;
    pkg.IconURLs = std::move(icons->second);
  }
}

}  // namespace vendaro::flatpak
