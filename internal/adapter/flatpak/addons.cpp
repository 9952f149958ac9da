// Add-ons of an application: its extension points, matched against the catalogue's add-ons.
#include <unistd.h>

#include <algorithm>

#include "internal/adapter/flatpak/adapter.hpp"
#include "internal/adapter/flatpak/command.hpp"
#include "internal/adapter/flatpak/parse.hpp"
#include "internal/platform/fs/fs.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::flatpak {

using platform::Context;
using platform::TrimSpace;

// Add-on refs always name this architecture.
inline constexpr char kAddonArch[] = "x86_64";

// Lists the catalogue add-ons that an application can use, and counts them. Extension points come
// from the app's metadata key file, read either through flatpak commands (ListAddons) or from the
// installation directory (compatibleAddonCount), along with the app's own branch. For each add-on,
// compatible finds the longest matching point prefix and yields that point's versions, falling
// back to the app branch. pickAddonBranch then takes the newest catalogue branch among those.
// ListAddons turns each match into a summary, marks whether it is installed and sorts by name.
extMatcher parseExtMatcher(std::string_view metadata) {
  extMatcher m;
  // Index of the point the lines belong to; the vector may grow, so no pointer.
  std::optional<std::size_t> current;
  for (const std::string& raw : platform::Split(metadata, "\n")) {
    std::string_view line = TrimSpace(raw);
    if (line.starts_with("[Extension ")) {
      // Turns "[Extension org.a.GL]" into the prefix "org.a.GL".
      std::string_view rest = line.substr(std::string_view("[Extension ").size());
      if (rest.ends_with(']')) rest.remove_suffix(1);
      m.points.push_back({std::string(TrimSpace(rest)), {}});
      current = m.points.size() - 1;
      continue;
    }
    // Any other group header ends the current point, so keys from later groups are not given to
    // it.
    if (line.starts_with("[")) {
      current.reset();
      continue;
    }
    if (!current) continue;
    auto& versions = m.points[*current].versions;
    if (line.starts_with("version=")) {
      versions.emplace_back(line.substr(8));
    } else if (line.starts_with("versions=")) {
      // A list such as "1.0;2.0;" gives two versions; the empty tail is dropped.
      for (const std::string& v : platform::Split(line.substr(9), ";")) {
        std::string_view t = TrimSpace(v);
        if (!t.empty()) versions.emplace_back(t);
      }
    }
  }
  return m;
}

std::vector<std::string> extMatcher::compatible(const std::string& addon_id) const {
  const extPoint* best = nullptr;
  for (const auto& p : points) {
    // A point matches the add-on id itself, or the id followed by a dot: "org.a.GL" matches
    // "org.a.GL.mesa" but not "org.a.GLX".
    const bool match = addon_id == p.prefix ||
                       (addon_id.size() > p.prefix.size() && addon_id.starts_with(p.prefix) &&
                        addon_id[p.prefix.size()] == '.');
    // The longest matching prefix wins; on a tie, the earlier point is kept.
    if (match && (best == nullptr || p.prefix.size() > best->prefix.size())) best = &p;
  }
  if (best == nullptr || best->prefix.empty()) return {};
  // Versions declared on the point take precedence over the app's own branch.
  if (!best->versions.empty()) return best->versions;
  if (!branch.empty()) return {branch};
  return {};
}

// Returns the trimmed value of the first "key:" line, for example "Branch: stable" gives "stable",
// or empty if there is none.
std::string scanField(std::string_view output, std::string_view key) {
  const std::string prefix = std::string(key) + ":";
  for (const std::string& raw : platform::Split(output, "\n")) {
    std::string_view line = TrimSpace(raw);
    if (line.starts_with(prefix)) return std::string(TrimSpace(line.substr(prefix.size())));
  }
  return {};
}

std::optional<std::string> Adapter::pickAddonBranch(const extMatcher& matcher,
                                                    const std::string& addon_id) const {
  const auto acceptable = matcher.compatible(addon_id);
  std::optional<std::string> best;
  for (const std::string& b : index_->AddonBranches(addon_id)) {
    // Only branches that the catalogue offers and the point accepts count; branchLess keeps the
    // greatest one, and nullopt means none fits.
    if (std::find(acceptable.begin(), acceptable.end(), b) == acceptable.end()) continue;
    if (!best || appstream::branchLess(*best, b)) best = b;
  }
  return best;
}

extMatcher Adapter::parentExtMatcher(const Context& ctx, const std::string& app_id) const {
  auto metadata = read(ctx, {"info", "--show-metadata", "--", app_id});
  // If the installed metadata cannot be read, the remote the app came from is asked instead; if
  // both fail, the empty matcher accepts no add-on.
  if (!metadata) {
    const std::string remote = remoteFor(app_id);
    if (remote.empty()) return {};
    metadata = read(ctx, {"remote-info", "--show-metadata", "--", remote, app_id});
    if (!metadata) return {};
  }
  extMatcher m = parseExtMatcher(*metadata);
  // If the info call fails, the branch stays empty, so only points with versions can match.
  if (auto info = read(ctx, {"info", "--", app_id})) m.branch = scanField(*info, "Branch");
  return m;
}

std::optional<extMatcher> Adapter::parentExtMatcherFromDisk(const std::string& app_id) const {
  // The id goes into a filesystem path, so it must be a single safe component.
  if (!platform::SafePathComponent(app_id)) return std::nullopt;
  auto base = appstream::FlatpakBaseDir(scope_);
  if (!base) return std::nullopt;
  const std::string app_dir = *base + "/app/" + app_id + "/current";
  // A metadata key file is a few KiB; a FIFO or a huge file there is not one.
  constexpr std::size_t kMetadataLimit = 256 * 1024;
  auto text = platform::fs::ReadFile(app_dir + "/active/metadata", kMetadataLimit);
  if (!text) return std::nullopt;
  extMatcher m = parseExtMatcher(*text);

  std::string target(4096, '\0');
  // "current" is a symlink, and the last component of its target is the branch, for example
  // ".../stable" gives "stable". readlink does not add a terminator, so the string is cut to n.
  const ssize_t n = readlink(app_dir.c_str(), target.data(), target.size());
  if (n >= 0) {
    target.resize(static_cast<std::size_t>(n));
    m.branch = platform::fs::Base(target);
  }
  return m;
}

std::set<std::string> Adapter::installedExtRefs(const Context& ctx) const {
  std::set<std::string> refs;
  auto out = read(ctx, {"list", "--columns=application,branch"});
  if (!out) return refs;
  for (const std::string& line : splitLines(*out)) {
    const auto row = splitColumns(line);
    if (row.size() < 2) continue;
    // Keyed as "id/branch", the same form the lookup in ListAddons uses.
    refs.insert(std::string(TrimSpace(row[0])) + "/" + std::string(TrimSpace(row[1])));
  }
  return refs;
}

platform::Result<std::vector<api::AddonSummary>> Adapter::ListAddons(
    const Context& ctx, const std::string& package_id) {
  std::vector<api::AddonSummary> out;
  // A bad id is an error, while a missing index or an app with no add-ons gives an empty list
  // without running any command.
  if (auto st = checkRef(package_id); !st) return platform::Fail(st.error());
  if (!index_) return out;
  const auto addons = index_->AddonsOf(package_id);
  if (addons.empty()) return out;
  const extMatcher matcher = parentExtMatcher(ctx, package_id);
  const std::set<std::string> installed = installedExtRefs(ctx);
  for (const auto& [addon_id, entry] : addons) {
    auto branch = pickAddonBranch(matcher, addon_id);
    if (!branch) continue;
    api::AddonSummary a;
    // For example, "org.a.GL.mesa/x86_64/23.08".
    a.ID = addon_id + "/" + kAddonArch + "/" + *branch;
    a.Name = entry.Name.empty() ? addon_id : entry.Name;
    a.Summary = entry.Summary;
    a.Description = entry.Description;
    a.IconURL = entry.IconURL;
    if (entry.IconURLs) a.IconURLs = *entry.IconURLs;
    a.Homepage = entry.Homepage;
    a.License = entry.License;
    // The version of the branch offered; the entry is the newest branch's.
    a.Version = index_->AddonVersion(addon_id, *branch);
    // Falls back to the first AppStream release when the catalogue has no version for that branch.
    if (a.Version.empty() && entry.AppStream && !entry.AppStream->Releases.empty()) {
      a.Version = entry.AppStream->Releases.front().Version;
    }
    a.Installed = installed.contains(addon_id + "/" + *branch);
    out.push_back(std::move(a));
  }
  std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.Name < y.Name; });
  return out;
}

int64_t Adapter::compatibleAddonCount(const std::string& app_id) const {
  if (!index_) return 0;
  // Reads only from disk, and yields 0 when the app's metadata is not there.
  const auto matcher = parentExtMatcherFromDisk(app_id);
  if (!matcher) return 0;
  int64_t count = 0;
  for (const std::string& addon_id : index_->AddonIDs(app_id)) {
    if (pickAddonBranch(*matcher, addon_id)) ++count;
  }
  return count;
}

}  // namespace vendaro::flatpak
