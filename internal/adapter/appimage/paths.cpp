#include "internal/adapter/appimage/paths.hpp"

#include "internal/platform/fs/fs.hpp"
#include "internal/platform/strings.hpp"

namespace vendaro::appimage {

namespace fs = platform::fs;

std::string expandHome(std::string_view path, std::string_view home) {
  if (path == "~") return std::string(home);
  if (path.starts_with("~/")) return fs::Clean(fs::Join(home, path.substr(2)));
  return std::string(path);
}

platform::Result<scopePaths> pathsFor(const api::Scope& scope, const std::string& storage_dir) {
  scopePaths p;
  if (scope == api::kScopeSystem) {
    p.appsDir = storage_dir.empty() ? "/var/lib/AppImages" : storage_dir;
    p.binDir = "/usr/local/bin";
  } else if (scope == api::kScopeUser) {
    auto home = fs::UserHomeDir();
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
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool validInstallName(std::string_view name) {
  return name != ".." && platform::SafePathComponent(name);
}

}  // namespace vendaro::appimage
