/*
 * Works out where each install scope keeps its files and checks names that come from outside
 * before they become paths. pathsFor picks the AppImages and bin directories: fixed system
 * locations, or locations under the user's home and XDG data directory. It then places the desktop
 * and icon export directories under the AppImages directory, and ExportsFor hands those three on.
 * The remaining functions are pure string checks: install names, icon-theme size directories and
 * strict containment below a directory.
 */
#include "internal/adapter/appimage/paths.hpp"

#include <charconv>

#include "internal/platform/fs/fs.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::appimage {

namespace fs = platform::fs;

std::string expandHome(std::string_view path, std::string_view home) {
  if (path == "~") return std::string(home);
  // Only "~" and "~/" are expanded, so "~other/x" stays as written. The remainder is joined and
  // cleaned, so "~/a/../b" ends up as b under home.
  if (path.starts_with("~/")) return fs::Clean(fs::Join(home, path.substr(2)));
  return std::string(path);
}

platform::Result<scopePaths> pathsFor(const api::Scope& scope, const std::string& storage_dir) {
  scopePaths p;
  if (scope == api::kScopeSystem) {
    // A configured system storage directory is taken as written, with no home expansion or
    // cleaning.
    p.appsDir = storage_dir.empty() ? "/var/lib/AppImages" : storage_dir;
    p.binDir = "/usr/local/bin";
  } else if (scope == api::kScopeUser) {
    auto home = fs::UserHomeDir();
    // Home is needed even with a configured storage directory, for "~" expansion and for the bin
    // directory.
    if (!home) return platform::Fail(platform::Wrap("home dir", home.error()));
    if (storage_dir.empty()) {
      auto data = fs::UserBaseDir("XDG_DATA_HOME", ".local/share");
      if (!data) return platform::Fail(data.error());
      p.appsDir = fs::Clean(fs::Join(*data, "AppImages"));
    } else {
      p.appsDir = fs::Clean(expandHome(storage_dir, *home));
    }
    p.binDir = fs::Clean(fs::Join(*home, ".local/bin"));
  } else {
    return platform::Fail(platform::Errorf("invalid scope {}", platform::GoQuote(scope)));
  }
  // Exports follow appsDir in both scopes, so a custom storage directory moves them too, while
  // binDir stays fixed.
  p.desktopDir = fs::Clean(fs::Join(p.appsDir, "exports/share/applications"));
  p.iconDir = fs::Clean(fs::Join(p.appsDir, "exports/share/icons"));
  return p;
}

platform::Result<Exports> ExportsFor(const api::Scope& scope, const std::string& storage_dir) {
  auto p = pathsFor(scope, storage_dir);
  if (!p) return platform::Fail(p.error());
  return Exports{p->desktopDir, p->iconDir, p->binDir};
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    // Only bytes A to Z change, so UTF-8 multi-byte sequences pass through untouched.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool validInstallName(std::string_view name) {
  // ".." is refused here whatever SafePathComponent decides.
  return name != ".." && platform::SafePathComponent(name);
}

// A decimal number of one to four digits, no leading zero.
namespace {
std::optional<int> iconDimension(std::string_view s) {
  // At most four digits keeps the value below 10000, so int cannot overflow, and the leading-zero
  // check turns away "0" and "016".
  if (s.empty() || s.size() > 4 || s.front() == '0') return std::nullopt;
  int v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check turns away trailing text: "48px" fails, "48" gives 48.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}
}  // namespace

std::optional<std::string> iconSizeName(std::string_view name) {
  if (name == "scalable" || name == "symbolic") return std::string(name);
  std::optional<int> scale;
  // "48x48@2" splits into scale 2 and "48x48". A scale above 16, or a malformed one such as "@02",
  // rejects the whole name.
  if (const auto at = name.find('@'); at != std::string_view::npos) {
    scale = iconDimension(name.substr(at + 1));
    name = name.substr(0, at);
    if (!scale || *scale > 16) return std::nullopt;
  }
  // The first 'x' splits the name. In "48x48x48" the height text "48x48" fails the end check, and
  // "48x32" fails because width and height must be equal.
  const auto x = name.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  const auto w = iconDimension(name.substr(0, x));
  const auto h = iconDimension(name.substr(x + 1));
  if (!w || !h || *w != *h) return std::nullopt;
  // The result is rebuilt from the parsed numbers, not copied from the input.
  if (!scale) return fmt::format("{}x{}", *w, *w);
  return fmt::format("{}x{}@{}", *w, *w, *scale);
}

bool belowDir(const std::string& dir, const std::string& path) {
  const std::string root = fs::Clean(dir);
  const std::string clean = fs::Clean(path);
  // Path must already be clean and longer than root plus a slash. The byte after the root prefix
  // must be '/', so "/apps2/x" is not below "/apps" while "/apps/x" is.
  return clean == path && clean.size() > root.size() + 1 && clean.starts_with(root) &&
         (root == "/" || clean[root.size()] == '/');
}

}  // namespace vendaro::appimage
