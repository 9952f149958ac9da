/*
 * Picks a desktop entry out of an image tree, reads the Icon, Name and version keys from its text
 * line by line, and rewrites its Exec, TryExec and StartupWMClass lines for the installed
 * AppImage. All reading goes through firstValue, which matches a key only at the start of a line,
 * so localised keys such as Name[de]= never match Name=.
 */
#include "internal/adapter/appimage/desktop_entry.hpp"

#include <optional>
#include <vector>

#include "internal/adapter/appimage/paths.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::appimage {

namespace {

std::vector<std::string> lines(std::string_view text) { return platform::Split(text, "\n"); }

// The trimmed value of the first line beginning with key (key includes "=").
std::optional<std::string> firstValue(std::string_view entry, std::string_view key,
                                      bool skip_empty = false) {
  // Only the first matching line counts, unless skip_empty lets an empty value fall through to the
  // next one.
  for (const auto& line : lines(entry)) {
    if (!line.starts_with(key)) continue;
    std::string value(platform::TrimSpace(std::string_view(line).substr(key.size())));
    if (skip_empty && value.empty()) continue;
    return value;
  }
  return std::nullopt;
}

// The path as one argument of an Exec value: in double quotes when it holds a character that
// freedesktop.org desktop entries reserve there (with ", `, $ and \ escaped inside), "%"
// doubled, and every backslash then written twice as a string value requires.
std::string execArgument(std::string_view path) {
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string arg;
  // For a$b the quoted form is "a\$b", and the doubling then gives "a\\$b"; a path without
  // reserved characters only has its % signs doubled.
  if (path.find_first_of(reserved) == std::string_view::npos) {
    arg = path;
  } else {
    arg = "\"";
    for (const char c : path) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') arg += '\\';
      arg += c;
    }
    arg += "\"";
  }
  std::string out;
  for (const char c : arg) {
    if (c == '%') out += '%';
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string firstDesktopIn(const imageTree& tree, const std::string& rel) {
  for (const auto& e : tree.list(rel)) {
    // A link that leads nowhere inside the image (dangling, looping) is no entry.
    if (e.dir || !e.name.ends_with(".desktop")) continue;
    // exists and isDir are asked of the entry's path, so a link is judged by what it leads to.
    if (tree.exists(e.path) && !tree.isDir(e.path)) return e.path;
  }
  return "";
}

}  // namespace

std::string findDesktopFile(const imageTree& tree) {
  if (auto p = firstDesktopIn(tree, ""); !p.empty()) return p;
  return firstDesktopIn(tree, "usr/share/applications");
}

std::string desktopIconName(std::string_view entry) {
  auto value = firstValue(entry, "Icon=");
  if (!value) return "";
  const auto dot = value->rfind('.');
  // dot > 0 keeps a name like .png whole; org.app.png becomes org.app, while org.app keeps its
  // .app.
  if (dot != std::string::npos && dot > 0) {
    const std::string ext = lowerASCII(value->substr(dot));
    if (ext == ".png" || ext == ".svg" || ext == ".svgz" || ext == ".xpm") value->resize(dot);
  }
  return *value;
}

std::string desktopDisplayName(std::string_view entry) {
  return firstValue(entry, "Name=").value_or("");
}

std::string desktopVersion(std::string_view entry) {
  // X-AppImage-Version= wins even when empty, since skip_empty is false for it.
  if (auto v = firstValue(entry, "X-AppImage-Version=")) return *v;
  return firstValue(entry, "Version=", true).value_or("");
}

std::string rewriteExec(std::string_view entry, const std::string& final_path,
                        const std::string& name) {
  auto all = lines(entry);
  bool exec_seen = false;
  bool try_exec_seen = false;
  bool wm_class_seen = false;
  for (auto& line : all) {
    if (line.starts_with("Exec=")) {
      std::string out = "Exec=env DESKTOPINTEGRATION=1 " + execArgument(final_path);
      // Everything from the last % onward is kept, so Exec=AppRun --x %U becomes Exec=env
      // DESKTOPINTEGRATION=1 followed by the path and %U; the other arguments are dropped. pct >=
      // 6 ignores a % that is the first character of the value.
      const auto pct = line.rfind('%');
      if (pct != std::string::npos && pct >= 6) out += " " + line.substr(pct);
      line = std::move(out);
      exec_seen = true;
    } else if (line.starts_with("TryExec=")) {
      // TryExec gets the raw path, without the Exec quoting.
      line = "TryExec=" + final_path;
      try_exec_seen = true;
    } else if (line.starts_with("StartupWMClass=")) {
      wm_class_seen = true;
    }
  }
  // Missing keys are appended at the very end of the text, after whatever group comes last.
  if (exec_seen && !try_exec_seen) all.push_back("TryExec=" + final_path);
  if (!wm_class_seen) all.push_back("StartupWMClass=" + platform::ToLower(name));
  return platform::Join(all, "\n");
}

}  // namespace vendaro::appimage
