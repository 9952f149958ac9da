/*
 * Locates the AppStream metainfo file inside an image tree, parses its first component and turns
 * it into a summary line, a description, AppStream data and the path of an icon file in the tree.
 * extractEmbeddedAppStream drives the other functions, and every file lookup goes through
 * imageTree's list, walk, exists and isDir.
 */
#include "internal/adapter/appimage/metainfo.hpp"

#include <set>
#include <sstream>

#include "internal/adapter/appimage/paths.hpp"
#include "internal/adapter/appstream/markup.hpp"
#include "internal/adapter/appstream/parser.hpp"
#include "internal/platform/fs/fs.hpp"

namespace vendaro::appimage {

namespace fs = platform::fs;

namespace {

std::string firstWithSuffix(const imageTree& tree, const std::string& rel,
                            std::string_view suffix) {
  for (const auto& e : tree.list(rel)) {
    // The name must be longer than the suffix, so a file named exactly ".metainfo.xml" is skipped.
    if (e.dir || e.name.size() <= suffix.size() || !e.name.ends_with(suffix)) continue;
    // A file reached through a link out of the tree is passed over.
    if (!tree.exists(e.path) || tree.isDir(e.path)) continue;
    return e.path;
  }
  return "";
}

}  // namespace

std::string findMetainfoFile(const imageTree& tree) {
  // The metainfo directory is searched before the appdata one, and within each directory a
  // .metainfo.xml wins over an .appdata.xml.
  for (const char* dir : {"usr/share/metainfo", "usr/share/appdata"}) {
    if (auto p = firstWithSuffix(tree, dir, ".metainfo.xml"); !p.empty()) return p;
    if (auto p = firstWithSuffix(tree, dir, ".appdata.xml"); !p.empty()) return p;
  }
  return "";
}

// For example, "Editor" and "Edits text." give "Editor\n\nEdits text.". Equal texts, or one empty
// text, give the description, or else the summary.
std::string joinSummaryDescription(const std::string& summary, const std::string& description) {
  if (!summary.empty() && !description.empty() && summary != description) {
    return summary + "\n\n" + description;
  }
  return description.empty() ? summary : description;
}

std::string resolveEmbeddedIcon(const imageTree& tree, const appstream::Component& c) {
  std::set<std::string> names;
  // Each entry name is compared against both the full value and its base, so an icon recorded as a
  // path still matches a file of that name.
  auto add = [&](const std::string& n) {
    if (n.empty()) return;
    names.insert(n);
    names.insert(fs::Base(n));
  };
  if (const std::string icon = c.IconPath(""); !icon.empty()) add(icon);
  if (!c.ID.empty()) {
    add(c.ID);
    add(c.ID + ".png");
    add(c.ID + ".svg");
  }
  if (names.empty()) return "";
  // The empty directory walks the whole tree, and only after hicolor and pixmaps found nothing.
  // Within a directory, the first matching file in walk order is taken.
  for (const char* dir : {"usr/share/icons/hicolor", "usr/share/pixmaps", ""}) {
    std::string found;
    tree.walk(dir, [&](const imageTree::entry& e) {
      if (!names.contains(e.name) || !tree.exists(e.path) || tree.isDir(e.path)) return true;
      found = e.path;
      return false;
    });
    if (!found.empty()) return found;
  }
  return "";
}

std::optional<extractedAppStream> extractEmbeddedAppStream(const imageTree& tree) {
  const std::string file = findMetainfoFile(tree);
  if (file.empty()) return std::nullopt;
  // The read is capped at kMetainfoLimit. A failed read is reported through skippedAsTooLarge and
  // counts as no metadata.
  auto data = tree.read(file, kMetainfoLimit);
  if (!data) {
    skippedAsTooLarge(data.error(), file, kMetainfoLimit);
    return std::nullopt;
  }
  std::istringstream in(std::move(*data));
  auto parsed = appstream::Parse(in);
  // A file that does not parse, or that has no component, yields nothing; only the first component
  // is used.
  if (!parsed || parsed->Components.empty()) return std::nullopt;
  const auto& c = parsed->Components.front();
  const auto [summary, description] = c.SummaryDescription();
  // The joined text is split with a limit of 200: the first part becomes Summary and the rest
  // becomes Description.
  auto [line, text] = appstream::SplitSummary(joinSummaryDescription(summary, description), 200);
  extractedAppStream out;
  out.Summary = std::move(line);
  out.Description = std::move(text);
  out.AppStream = c.ToAppStream("", "");
  out.IconAbsPath = resolveEmbeddedIcon(tree, c);
  return out;
}

}  // namespace vendaro::appimage
